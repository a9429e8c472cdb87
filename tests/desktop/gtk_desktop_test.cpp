// The GTK desktop in this process, on an X server and session bus of the test's own: the status
// item as a tray reads and clicks it, its window when there is no tray, notifications with and
// without a server, the opener, the clipboard, and page windows with their command bridge.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/zeroize/zeroize.h"
#include "shell/host/gtk/gtk.h"
#include "tests/desktop/session.h"
#include "tests/fixtures/process_memory.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::gtk::GtkDesktop;
using json::Value;

std::string screenshots() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "desktop-screenshots").string();
}

// The desktop's texts, which the application gives it.
host::gtk::GtkOptions texts() {
  host::gtk::GtkOptions options;
  options.app_name = "Quillon";
  options.cancel_label = "_Cancel";
  options.select_label = "_Select";
  return options;
}

class GtkDesktopTest : public ::testing::Test {
 protected:
  // One session for the whole program: GTK keeps its display connection for the process's life.
  static void SetUpTestSuite() {
    if (session_ != nullptr) return;
    dir_ = new fixtures::TempDir();
    auto s = DesktopSession::Start(dir_->path() + "/session");
    ASSERT_TRUE(s) << s.error().Text();
    session_ = s->release();
    ::setenv("DISPLAY", session_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->bus().c_str(), 1);
    // The opener's choice is the user's: a handler of the test's own for Markdown files.
    const std::string root = dir_->path();
    fs::create_directories(root + "/config");
    fs::create_directories(root + "/share/applications");
    std::ofstream(root + "/opened.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << root << "/opened.txt'\n";
    fs::permissions(root + "/opened.sh", fs::perms::owner_all);
    std::ofstream(root + "/share/applications/quillon-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << root
        << "/opened.sh %f\nMimeType=text/markdown;\nNoDisplay=true\n";
    std::ofstream(root + "/config/mimeapps.list")
        << "[Default Applications]\ntext/markdown=quillon-test-opener.desktop\n";
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root + "/share:/usr/share").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
  }
  static void EndSession() {
    delete session_;
    delete dir_;
  }

  std::vector<std::string> child_env() const {
    auto env = session_->env();
    env.push_back("PATH=/usr/bin:/bin");
    return env;
  }

  // Runs the desktop's loop on this thread with `ready` as its ready step, and `steps` on a thread
  // of their own; the loop ends when they do.
  void drive(GtkDesktop& desktop, const std::function<Status()>& ready, const std::function<void()>& steps) {
    std::thread driver;
    const int code = desktop.run(
        [&]() -> Status {
          auto st = ready();
          driver = std::thread([&] {
            steps();
            desktop.request_exit(0);
          });
          return st;
        },
        [](const host::RunEvent& e) {
          auto* exit = std::get_if<host::run_event::ExitRequested>(&e);
          return exit != nullptr && exit->code.has_value();
        });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(code, 0);
  }

  template <typename F>
  static auto on_main(GtkDesktop& desktop, F f) -> decltype(f()) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    desktop.run_on_main([&] { p.set_value(f()); });
    return fut.get();
  }

  static inline fixtures::TempDir* dir_ = nullptr;
  static inline DesktopSession* session_ = nullptr;
};

class SessionEnd : public ::testing::Environment {
 public:
  void TearDown() override;
};
[[maybe_unused]] auto* const kSessionEnd = ::testing::AddGlobalTestEnvironment(new SessionEnd);

std::vector<host::MenuItem> sample_menu() {
  using host::MenuItem;
  return {MenuItem::action("", "Mic: Test mic"),
          MenuItem::action("start:en", "Start recording — English"),
          MenuItem::action("off", "Not now", false),
          MenuItem::separator(),
          MenuItem::submenu("More", {MenuItem::action("doctor", "Run doctor")}),
          MenuItem::action("quit", "Quit")};
}

void SessionEnd::TearDown() {
  struct Access : GtkDesktopTest {
    static void End() { EndSession(); }
  };
  Access::End();
}

// The loop: work from other threads and after delays runs on the main thread in order; an exit
// request goes through the application's handler; once the loop has ended nothing more is taken,
// and what was still queued is released without running, even when another desktop's loop runs
// later in the same process.
TEST_F(GtkDesktopTest, LoopRunsQueuedWorkAndEndsWhenLetThrough) {
  auto held = std::make_shared<int>(0);
  std::vector<std::string> order;
  bool refused_once = false;
  std::atomic<bool> late_ran{false};
  auto desktop = std::make_unique<GtkDesktop>(texts());
  std::thread worker;
  const int code = desktop->run(
      [&]() -> Status {
        EXPECT_TRUE(desktop->on_main_thread());
        worker = std::thread([&] {
          EXPECT_FALSE(desktop->on_main_thread());
          std::promise<bool> on_main;
          desktop->run_on_main([&] {
            order.push_back("from worker");
            on_main.set_value(desktop->on_main_thread());
            // Set only now, so that however slowly the worker started, its task came first. Both
            // may be overdue when the loop wakes, and then they run in the order they were set.
            desktop->after_delay_on_main(20ms, [&] { order.push_back("early"); });
            desktop->after_delay_on_main(60ms, [&] {
              order.push_back("late");
              late_ran = true;
            });
          });
          EXPECT_TRUE(on_main.get_future().get());
          // The exit is asked for once both delayed tasks have run, however late the loop got to them.
          EXPECT_TRUE(eventually([&] { return late_ran.load(); }, 10s));
          EXPECT_TRUE(desktop->request_exit(3));  // refused by the handler
          EXPECT_TRUE(desktop->request_exit(4));
          desktop->after_delay_on_main(10s, [held] { ADD_FAILURE() << "ran after the loop ended"; });
        });
        return {};
      },
      [&](const host::RunEvent& e) {
        auto* exit = std::get_if<host::run_event::ExitRequested>(&e);
        if (exit == nullptr) return false;
        if (!refused_once) {
          refused_once = true;
          return false;
        }
        return true;
      });
  worker.join();
  EXPECT_EQ(code, 4);
  EXPECT_EQ(order, (std::vector<std::string>{"from worker", "early", "late"}));
  EXPECT_FALSE(desktop->run_on_main([held] { ADD_FAILURE() << "ran after the loop ended"; }));
  EXPECT_FALSE(desktop->request_exit(0));
  desktop.reset();
  EXPECT_EQ(held.use_count(), 1) << "queued work was kept after the loop ended";

  // A second desktop's loop in the same process runs only its own work.
  GtkDesktop next(texts());
  drive(
      next, [] { return Status{}; }, [&] { EXPECT_EQ(on_main(next, [] { return 7; }), 7); });
}

TEST_F(GtkDesktopTest, StatusItemAsATrayReadsAndClicksIt) {
  auto watcher = BusStandIn::Start(test_bin("desktop-status-watcher"), child_env());
  ASSERT_TRUE(watcher) << watcher.error().Text();
  GtkDesktop desktop(texts());
  std::vector<std::string> clicked;
  drive(
      desktop,
      [&]() -> Status {
        desktop.set_menu_handler([&](const std::string& id) { clicked.push_back(id); });
        if (auto st = desktop.create_status_item({"quillon", "idle", ""}); !st) return st;
        desktop.set_status_menu(sample_menu());
        return {};
      },
      [&] {
        ASSERT_TRUE((*watcher)->wait_event("registered", 0, 10s));
        auto layout = (*watcher)->ask("layout", "layout");
        ASSERT_TRUE(layout);
        const std::string text = layout->Encode(false);
        for (const char* label :
             {"Mic: Test mic", "Start recording — English", "Not now", "More", "Run doctor", "Quit"}) {
          EXPECT_NE(text.find(std::string("\"label\":\"") + label + "\""), std::string::npos) << label << "\n"
                                                                                              << text;
        }
        auto click = (*watcher)->ask("click Start recording — English", "clicked");
        ASSERT_TRUE(click && click->FindExact("ok") != nullptr && click->FindExact("ok")->AsBool())
            << click->Encode();
        EXPECT_TRUE(eventually([&] {
          return on_main(desktop, [&] { return clicked; }) == std::vector<std::string>{"start:en"};
        }));
        // A disabled entry and a text-only one cannot be clicked.
        auto refused = (*watcher)->ask("click Not now", "clicked");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->FindExact("event")->Str(), "error");
        // The submenu's entry; then a rebuilt menu shows the new texts.
        ASSERT_TRUE((*watcher)->ask("click Run doctor", "clicked"));
        on_main(desktop, [&] {
          desktop.set_status_title("00:07");
          desktop.set_status_icon("recording");
          desktop.set_status_menu({host::MenuItem::action("stop", "Stop recording")});
          return 0;
        });
        EXPECT_TRUE(eventually([&] {
          auto l = (*watcher)->ask("label", "label");
          return l && l->FindExact("value")->Str() == "00:07";
        }));
        auto icon = (*watcher)->ask("icon", "icon");
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->FindExact("value")->Str(), "quillon-recording");
        // A tray that draws no label shows the title and the icon's description.
        for (const char* property : {"title", "description"}) {
          auto p = (*watcher)->ask(property, property);
          ASSERT_TRUE(p);
          EXPECT_EQ(p->FindExact("value")->Str(), "Quillon — 00:07") << property;
        }
        on_main(desktop, [&] {
          desktop.set_status_title("");
          return 0;
        });
        EXPECT_TRUE(eventually([&] {
          auto t = (*watcher)->ask("title", "title");
          return t && t->FindExact("value")->Str() == "Quillon";
        }));
        EXPECT_TRUE(eventually([&] {
          auto l = (*watcher)->ask("layout", "layout");
          return l && l->Encode(false).find("Stop recording") != std::string::npos &&
                 l->Encode(false).find("Run doctor") == std::string::npos;
        }));
        ASSERT_TRUE((*watcher)->ask("click Stop recording", "clicked"));
        EXPECT_TRUE(eventually([&] { return on_main(desktop, [&] { return clicked.size(); }) == 3u; }));
      });
  EXPECT_EQ(clicked, (std::vector<std::string>{"start:en", "doctor", "stop"}));
  // With a tray, the menu's window appears only when asked for.
}

TEST_F(GtkDesktopTest, WithoutATrayTheMenuHasAWindow) {
  GtkDesktop desktop(texts());
  std::vector<std::string> clicked;
  drive(
      desktop,
      [&]() -> Status {
        desktop.set_menu_handler([&](const std::string& id) { clicked.push_back(id); });
        if (auto st = desktop.create_status_item({"quillon", "idle", "00:03"}); !st) return st;
        desktop.set_status_menu(sample_menu());
        return {};
      },
      [&] {
        // After the grace a tray has to appear in.
        EXPECT_TRUE(eventually(
            [&] {
              auto tree = session_->window_tree();
              return tree && tree->find("\"Quillon\"") != std::string::npos;
            },
            40s));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(session_->screenshot(screenshots() + "/tray-fallback-window.png"));
        EXPECT_TRUE(on_main(desktop, [&] { return desktop.open_status_menu(); }));
      });
}

// The menu's own window (titled with the application's name) and whether it is shown; on the main
// thread. The icon the library offers a tray of the older kind (XEmbed) carries the same title,
// in a window that is not one of its own.
GtkWidget* menu_window() {
  GtkWidget* found = nullptr;
  const GType plug = g_type_from_name("GtkPlug");
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title != nullptr && std::string(title) == "Quillon" && !g_type_is_a(G_OBJECT_TYPE(w->data), plug)) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(all);
  return found;
}

bool menu_window_shown() {
  GtkWidget* w = menu_window();
  return w != nullptr && gtk_widget_get_mapped(w);
}

// The button with this text inside `widget`.
GtkWidget* find_button(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_BUTTON(widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    if (label != nullptr && text == label) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = find_button(GTK_WIDGET(c->data), text);
  }
  g_list_free(children);
  return found;
}

// A menu longer than the screen is tall, ending as the application's does.
std::vector<host::MenuItem> long_menu() {
  std::vector<host::MenuItem> menu;
  for (int i = 1; i <= 40; ++i)
    menu.push_back(host::MenuItem::action("recent:" + std::to_string(i), "Entry " + std::to_string(i)));
  menu.push_back(host::MenuItem::separator());
  menu.push_back(host::MenuItem::action("quit", "Quit"));
  return menu;
}

// The desktop's own reports, as the application's log would get them.
struct Reports {
  std::mutex mu;
  std::vector<std::string> events;
  void sink(host::Desktop& desktop) {
    desktop.set_failure_sink([this](const host::DesktopFailure& f) {
      std::lock_guard lock(mu);
      events.push_back(f.event);
    });
  }
  std::size_t count(const std::string& event) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
};

// A session starts the programs it starts at login beside its panel, so the tray may come after
// the application: its item's menu gets a window only when no tray came within the grace, and the
// window goes once a tray shows the item, and comes back when the tray goes. A menu longer than the
// screen scrolls in a window that fits the work area, with Quit in view below it.
TEST_F(GtkDesktopTest, TheMenuWindowWaitsForATrayAndGoesWhenOneShowsTheItem) {
  GtkDesktop desktop(texts());
  Reports reports;
  reports.sink(desktop);
  std::vector<std::string> clicked;
  const auto started = std::chrono::steady_clock::now();
  drive(
      desktop,
      [&]() -> Status {
        desktop.set_menu_handler([&](const std::string& id) { clicked.push_back(id); });
        if (auto st = desktop.create_status_item({"quillon", "idle", ""}); !st) return st;
        desktop.set_status_menu(long_menu());
        return {};
      },
      [&] {
        ASSERT_TRUE(eventually([&] { return on_main(desktop, &menu_window_shown); }, 40s));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 8s) << "the window did not wait for a tray";
        EXPECT_EQ(reports.count("desktop.no_tray"), 1u);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(session_->screenshot(screenshots() + "/tray-fallback-window-long-menu.png"));
        struct Fit {
          int height = 0, room = 0, quit_top = -1, quit_bottom = -1;
        };
        const Fit fit = on_main(desktop, [&] {
          Fit f;
          GtkWidget* window = menu_window();
          int w = 0;
          gtk_window_get_size(GTK_WINDOW(window), &w, &f.height);
          GdkRectangle area{};
          gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
          f.room = area.height;
          if (GtkWidget* quit = find_button(window, "Quit"); quit != nullptr && gtk_widget_get_mapped(quit)) {
            int x = 0;
            gtk_widget_translate_coordinates(quit, window, 0, 0, &x, &f.quit_top);
            f.quit_bottom = f.quit_top + gtk_widget_get_allocated_height(quit);
          }
          return f;
        });
        // With room for a window manager's title bar.
        EXPECT_LE(fit.height + 40, fit.room);
        EXPECT_GE(fit.quit_top, 0) << "Quit is not in the window";
        EXPECT_LE(fit.quit_bottom, fit.height) << "Quit is below the window's edge";

        auto watcher = BusStandIn::Start(test_bin("desktop-status-watcher"), child_env());
        ASSERT_TRUE(watcher) << watcher.error().Text();
        ASSERT_TRUE((*watcher)->wait_event("registered", 0, 20s));
        EXPECT_TRUE(eventually([&] { return !on_main(desktop, &menu_window_shown); }))
            << "the menu's window stayed beside the tray's item";
        watcher->reset();
        EXPECT_TRUE(eventually([&] { return on_main(desktop, &menu_window_shown); }))
            << "the tray went and the menu's window did not come back";
        EXPECT_EQ(reports.count("desktop.no_tray"), 2u);
      });
}

// The item registers within the grace: no window then, nor when the grace would have ended.
TEST_F(GtkDesktopTest, ATrayWithinTheGraceLeavesNoMenuWindow) {
  GtkDesktop desktop(texts());
  Reports reports;
  reports.sink(desktop);
  std::chrono::steady_clock::time_point ready_at;
  drive(
      desktop,
      [&]() -> Status {
        // The grace is counted from before this step.
        ready_at = std::chrono::steady_clock::now();
        if (auto st = desktop.create_status_item({"quillon", "idle", ""}); !st) return st;
        desktop.set_status_menu(sample_menu());
        return {};
      },
      [&] {
        auto watcher = BusStandIn::Start(test_bin("desktop-status-watcher"), child_env());
        ASSERT_TRUE(watcher) << watcher.error().Text();
        ASSERT_TRUE((*watcher)->wait_event("registered", 0, 20s));
        EXPECT_EQ(on_main(desktop, &menu_window), nullptr) << "a menu window was made beside the tray";
        // Past the grace's end, the loop runs once more: a timer then due has had its turn.
        std::this_thread::sleep_until(ready_at + 8s);
        on_main(desktop, [] { return 0; });
        on_main(desktop, [] { return 0; });
        EXPECT_EQ(on_main(desktop, &menu_window), nullptr) << "the grace's end made a window beside the tray";
        std::lock_guard lock(reports.mu);
        EXPECT_EQ(reports.events, std::vector<std::string>{});
      });
}

TEST_F(GtkDesktopTest, NotificationsClickedAndWithoutAServer) {
  GtkDesktop desktop(texts());
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> clicks;
  std::mutex mu;
  drive(
      desktop,
      [&]() -> Status {
        desktop.set_notification_click_handler(
            [&](std::uint64_t id, const std::optional<std::string>& action) {
              std::lock_guard lock(mu);
              clicks.emplace_back(id, action);
            });
        return {};
      },
      [&] {
        // No server on the bus: the notification is dropped at once and the loop goes on.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(desktop.post_notification({"Quillon", "Nobody listens", {}}));
        EXPECT_EQ(on_main(desktop, [] { return 1; }), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

        // The desktop learns of a server from the bus, a moment after it appears.
        auto first_shown = [&](BusStandIn& server, const host::Notification& n, std::uint64_t& id) {
          std::optional<Value> shown;
          EXPECT_TRUE(eventually([&] {
            auto posted = desktop.post_notification(n);
            if (!posted) return false;
            id = *posted;
            shown = server.wait_event("notify", 0, 1s);
            return shown.has_value();
          }));
          return shown;
        };
        const host::Notification transcript{"Quillon",
                                            "Transcript ready: s1",
                                            {{"default", "Open"}, {"reveal", "Show in folder"}},
                                            "Transcript ready: s1. Choose «Show in folder» here."};
        std::uint64_t id = 0;
        {
          // A server without actions shows no button: it gets the body that names none.
          auto bare =
              BusStandIn::Start(test_bin("desktop-notification-server"), child_env(), {"--no-actions"});
          ASSERT_TRUE(bare) << bare.error().Text();
          const auto shown = first_shown(**bare, transcript, id);
          ASSERT_TRUE(shown);
          EXPECT_EQ(shown->FindExact("body")->Str(), "Transcript ready: s1");
        }

        auto server = BusStandIn::Start(test_bin("desktop-notification-server"), child_env());
        ASSERT_TRUE(server) << server.error().Text();
        const auto shown = first_shown(**server, transcript, id);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->FindExact("summary")->Str(), "Quillon");
        EXPECT_EQ(shown->FindExact("body")->Str(), "Transcript ready: s1. Choose «Show in folder» here.");
        EXPECT_EQ(shown->FindExact("actions")->Encode(false),
                  R"(["default","Open","reveal","Show in folder"])");
        // A notification whose click does nothing offers no action at all, not even the default one.
        const std::size_t seen = (*server)->size();
        ASSERT_TRUE(desktop.post_notification({"Quillon", "Recording: the microphone is muted", {}}));
        const auto plain = (*server)->wait_event("notify", seen, 5s);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->FindExact("actions")->Encode(false), "[]");
        const std::string server_id = std::to_string(*shown->FindExact("id")->Uint64());

        // The server renders markup: a body's text reaches it escaped, shown as it is.
        const std::size_t before = (*server)->size();
        ASSERT_TRUE(desktop.post_notification(
            {"Quillon", R"(Ready: <b>S</b><a href="https://x.test/">y</a> & 'z')", {}}));
        auto literal = (*server)->wait_event("notify", before, 10s);
        ASSERT_TRUE(literal);
        EXPECT_EQ(literal->FindExact("body")->Str(),
                  "Ready: &lt;b&gt;S&lt;/b&gt;&lt;a href=&quot;https://x.test/&quot;&gt;y&lt;/a&gt; &amp; "
                  "&apos;z&apos;");

        // Both servers numbered their first notification 1: only the one still shown takes the click.
        ASSERT_TRUE((*server)->ask("action " + server_id + " reveal", "done"));
        ASSERT_TRUE((*server)->ask("action " + server_id + " default", "done"));
        EXPECT_TRUE(eventually([&] {
          std::lock_guard lock(mu);
          return clicks.size() == 2;
        }));
        std::lock_guard lock(mu);
        ASSERT_EQ(clicks.size(), 2u);
        EXPECT_EQ(clicks[0], (std::pair<std::uint64_t, std::optional<std::string>>{id, "reveal"}));
        EXPECT_EQ(clicks[1], (std::pair<std::uint64_t, std::optional<std::string>>{id, std::nullopt}));
      });
}

TEST_F(GtkDesktopTest, OpenerAndClipboard) {
  GtkDesktop desktop(texts());
  const std::string note = dir_->path() + "/a note.md";
  std::ofstream(note) << "# Transcript\n";
  drive(
      desktop, [] { return Status{}; },
      [&] {
        // From a thread other than the main one, as the shell's workers call them.
        desktop.open_with_system(note);
        EXPECT_TRUE(eventually([&] {
          std::ifstream in(dir_->path() + "/opened.txt");
          std::string line;
          return std::getline(in, line) && line == note;
        })) << "the opener's handler was not called with the file";
        ASSERT_TRUE(desktop.copy_to_clipboard("copied text"));
        auto text = on_main(desktop, [] {
          gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          std::string out = t != nullptr ? t : "";
          g_free(t);
          return out;
        });
        EXPECT_EQ(text, "copied text");
      });
}

// The page windows: a test page served through the asset handler.
class PageWindowTest : public GtkDesktopTest {
 protected:
  static constexpr const char* kPolicy = "default-src 'self'; script-src 'self'";
  static std::optional<host::Asset> asset(const std::string& path) {
    if (path == "/test.html") {
      return host::Asset{"text/html",
                         "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bridge test</title>"
                         "<script>window.inlineRan = true;</script><script src=\"/test.js\"></script></head>"
                         "<body><h1>Bridge test page</h1><p id=\"status\">waiting</p></body></html>",
                         {{"Content-Security-Policy", kPolicy}}};
    }
    if (path == "/test.js") {
      return host::Asset{"text/javascript",
                         R"JS((async () => {
  const q = window.__QUILLON_INTERNALS__;
  const r = {inline: window.inlineRan === true};
  try { r.echo = await q.invoke("echo", {n: 1, s: "é"}); } catch (e) { r.echoError = String(e); }
  try { await q.invoke("fail"); r.failResolved = true; } catch (e) { r.rejected = e; }
  // A provider key, made here so that no file or text of the test holds it whole.
  let key = "sk-q";
  for (let i = 0; i < 40; ++i) key += String.fromCharCode(97 + (i * 7 + 3) % 26);
  try { r.saved = await q.invoke("keys_save", {provider: "anthropic", key, region: "eu"}); } catch (e) { r.saveError = e; }
  key = null;
  // Sealed keys that do not open, posted past the bridge: one sealed with a point of the page's own
  // (the tag cannot match), one with a point off the curve.
  r.secure = window.isSecureContext;
  const raw = window.webkit.messageHandlers.quillon;
  const b64 = (bytes) => btoa(String.fromCharCode(...bytes));
  const mine = await crypto.subtle.generateKey({name: "ECDH", namedCurve: "P-256"}, false, ["deriveBits"]);
  const point = new Uint8Array(await crypto.subtle.exportKey("raw", mine.publicKey));
  const offCurve = point.slice();
  offCurve[64] ^= 1;
  r.tampered = [];
  for (const epk of [point, offCurve]) {
    const sealed = {epk: b64(epk), iv: b64(new Uint8Array(12)), ct: b64(new Uint8Array(40))};
    const answer = await raw.postMessage({command: "keys_save", args: {provider: "anthropic", key: {sealed}}});
    r.tampered.push(answer.ok ? "resolved" : answer.value.kind);
  }
  // A key posted plain past the bridge, as a script of the page could: only the sealed form is taken.
  const plain = await raw.postMessage({command: "keys_save", args: {provider: "anthropic", key: "sk-plain-key-0123456789"}});
  r.plain = plain.ok ? "resolved" : plain.value.kind;
  try { window.__QUILLON_INTERNALS__ = null; } catch (e) {}
  try { q.invoke = null; } catch (e) {}
  r.frozen = window.__QUILLON_INTERNALS__ === q && typeof q.invoke === "function";
  const response = await fetch(location.href);
  r.policy = response.headers.get("Content-Security-Policy");
  document.getElementById("status").textContent = "echo " + JSON.stringify(r.echo) + ", rejected " + JSON.stringify(r.rejected);
  await q.invoke("report", r);
  location.href = "https://example.invalid/";
  setTimeout(() => q.invoke("after", {href: location.href}), 800);
})();)JS",
                         {}};
    }
    return std::nullopt;
  }
};

TEST_F(PageWindowTest, BridgeRoundTripsAndPolicyHolds) {
  GtkDesktop desktop(texts());
  struct Seen {
    std::string label, origin, command;
    Value args;
  };
  std::vector<Seen> calls;
  std::vector<std::string> closed;
  std::vector<std::thread> repliers;
  bool key_arrived = false;
  drive(
      desktop,
      [&]() -> Status {
        desktop.set_asset_handler(&PageWindowTest::asset);
        desktop.set_window_closed_handler([&](const std::string& label) { closed.push_back(label); });
        desktop.set_command_handler([&](host::CommandCall call, host::CommandReply reply) {
          if (call.command == "keys_save") {
            // What the shell's key command gets, then wipes.
            const Value* key = call.args.FindExact("key");
            const Value* provider = call.args.FindExact("provider");
            const Value* region = call.args.FindExact("region");
            key_arrived = key != nullptr && key->IsString() && key->Str().size() == 44 &&
                          provider != nullptr && provider->IsString() && provider->Str() == "anthropic" &&
                          region != nullptr && region->IsString() && region->Str() == "eu";
            zeroize::zeroize_json(call.args);
            calls.push_back({call.label, call.origin, call.command, Value::Null()});
            reply(host::CommandAnswer::resolve(Value::Bool(true)));
            return;
          }
          calls.push_back({call.label, call.origin, call.command, call.args});
          if (call.command == "echo") {
            // Answered later, from another thread.
            repliers.emplace_back([reply, args = call.args] {
              std::this_thread::sleep_for(50ms);
              reply(host::CommandAnswer::resolve(args));
            });
          } else if (call.command == "fail") {
            reply(host::CommandAnswer::reject(Value::Object(
                {{"kind", Value::String("invalid_input")}, {"message", Value::String("not allowed")}})));
          } else {
            reply(host::CommandAnswer::resolve(Value::Null()));
          }
        });
        return {};
      },
      [&] {
        auto count = [&](const std::string& command) {
          return on_main(desktop, [&] {
            return std::count_if(calls.begin(), calls.end(),
                                 [&](const Seen& s) { return s.command == command; });
          });
        };
        ASSERT_TRUE(on_main(desktop, [&] {
          return desktop.open_window(
              {"test", "Bridge test", "quillon://localhost/test.html", 640, 420, true});
        }));
        ASSERT_TRUE(eventually([&] { return count("report") == 1; }, 30s));
        // The provider key crossed the bridge whole, and once the handler wiped its copy this
        // process holds none: the page sealed it for this process, so the web view's own copies of
        // the message (its script engine's heap, its messages between processes) hold ciphertext,
        // and the bridge wipes what it opened. Sent plain, three such copies stayed here.
        EXPECT_TRUE(on_main(desktop, [&] { return key_arrived; }));
        std::string shifted = "tl.r";  // "sk-q", each byte plus one
        for (int i = 0; i < 40; ++i) shifted += static_cast<char>('a' + (i * 7 + 3) % 26 + 1);
        auto copies = fixtures::CopiesInMemory(::getpid(), shifted);
        ASSERT_TRUE(copies) << copies.error().Text();
        EXPECT_EQ(*copies, 0u) << "copies of the key in the host's memory";
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(session_->screenshot(screenshots() + "/page-window.png"));
        ASSERT_TRUE(eventually([&] { return count("after") == 1; }, 10s));
        // Another origin of the same scheme: its calls carry that origin, for the shell to refuse.
        ASSERT_TRUE(on_main(desktop, [&] {
          return desktop.open_window({"other", "Other", "quillon://elsewhere/test.html", 400, 300, true});
        }));
        ASSERT_TRUE(eventually([&] { return count("report") == 2; }, 30s));
        on_main(desktop, [&] {
          desktop.close_window("test");
          desktop.close_window("other");
          return 0;
        });
        EXPECT_FALSE(on_main(desktop, [&] { return desktop.has_window("test"); }));
      });
  for (auto& t : repliers) t.join();

  const Seen* report = nullptr;
  const Seen* other = nullptr;
  for (const Seen& s : calls) {
    if (s.command == "report" && s.label == "test") report = &s;
    if (s.command == "report" && s.label == "other") other = &s;
    if (s.label == "test") {
      EXPECT_EQ(s.origin, "quillon://localhost") << s.command;
    }
  }
  ASSERT_NE(report, nullptr);
  const Value& r = report->args;
  const Value* echo = r.FindExact("echo");
  ASSERT_NE(echo, nullptr) << r.Encode(false);
  EXPECT_EQ(echo->FindExact("n")->Int64(), 1);
  EXPECT_EQ(echo->FindExact("s")->Str(), "é");
  const Value* rejected = r.FindExact("rejected");
  ASSERT_NE(rejected, nullptr) << r.Encode(false);
  EXPECT_EQ(rejected->FindExact("kind")->Str(), "invalid_input");
  EXPECT_EQ(rejected->FindExact("message")->Str(), "not allowed");
  EXPECT_TRUE(r.FindExact("frozen")->AsBool());
  // The page's scheme is a secure context (WebCrypto seals the keys), and a sealed key that does not
  // open is refused before any command sees it.
  ASSERT_NE(r.FindExact("secure"), nullptr) << r.Encode(false);
  EXPECT_TRUE(r.FindExact("secure")->AsBool());
  ASSERT_NE(r.FindExact("tampered"), nullptr) << r.Encode(false);
  EXPECT_EQ(r.FindExact("tampered")->Encode(false), R"(["invalid_params","invalid_params"])");
  ASSERT_NE(r.FindExact("plain"), nullptr) << r.Encode(false);
  EXPECT_EQ(r.FindExact("plain")->Encode(false), R"("invalid_params")");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const Seen& s) { return s.command == "keys_save" && s.label == "test"; }),
            1);
  // The policy arrives as a header, and the page's inline script did not run under it.
  ASSERT_NE(r.FindExact("policy"), nullptr);
  EXPECT_EQ(r.FindExact("policy")->Str(), kPolicy);
  EXPECT_FALSE(r.FindExact("inline")->AsBool());
  // The page asked to go elsewhere and stayed.
  for (const Seen& s : calls) {
    if (s.command == "after") {
      EXPECT_EQ(s.args.FindExact("href")->Str(), "quillon://localhost/test.html");
    }
  }
  // A call with no arguments reaches the handler with an empty object.
  for (const Seen& s : calls) {
    if (s.command == "fail") {
      EXPECT_EQ(s.args.Encode(false), "{}");
    }
  }
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->origin, "quillon://elsewhere");
  EXPECT_EQ(closed, (std::vector<std::string>{"test", "other"}));
}

}  // namespace
}  // namespace quillon::testing

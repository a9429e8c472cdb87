// The seven page windows of the shell on a desktop of the test's own (an X server without a screen,
// a private session bus, the tray stand-in), opened as a person opens them: Settings, About and
// Doctor from the tray's menu, the welcome window from Settings, the consent question through a
// recording start, and the two summary questions when the engine asks them. Each window's first
// bridge call must reach the shell and come back; the question windows are answered with the
// pointer, and the answers must reach whoever asked; a provider key is typed into Settings and
// saved into a keyring of the test's own, then looked for in the shell's memory. The engine and the
// capture program are the fake child, which records every line it reads. A picture of each window
// goes to build/desktop-screenshots/ for a person to look at.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "common/context/context.h"
#include "common/process/process.h"
#include "tests/desktop/session.h"
#include "tests/desktop/shell_fixture.h"
#include "tests/fixtures/process_memory.h"
#include "tests/shell/keyring.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

const std::string kIdentifier = "com.norvik.quillon";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string request_line(const std::string& id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}";
}

// The engine: speech models in place, a recording that asks for consent first, a doctor with two
// checks, and, once the doctor has run, the two summary questions.
std::string scenario() {
  const std::string retry = request_line(
      "e1", "ui.ask_retry", R"({"run_id":"run-1","message":"The provider did not answer in time."})");
  const std::string choice = request_line(
      "e2", "ui.ask_choice",
      R"({"run_id":"run-2","session_name":"2026-03-05 14:07","language_label":"English","word_count":1234,)"
      R"("options":[{"model_id":null,"label":"None"},)"
      R"({"model_id":"claude-haiku-5-5","label":"Claude Haiku","max_cost":"at most $0.01"}],)"
      R"("response_languages":[{"code":"en","label":"English"},{"code":"it","label":"Italiano"}]})");
  const Value replies = *json::Parse(
      R"({"models.status":{"models":[{"name":"parakeet","version":"1","present":true}]},
          "doctor.run":{"ok":true,"checks":[{"id":"models","ok":true,"detail":"installed"},
                                            {"id":"disk","ok":true,"detail":"12 GB free"}]}})");
  return Value::Object(
             {{"replies", replies},
              {"config_reply",
               Value::String(R"({"config":{"ui":{"ask_before_recording":true,"consent_language":"en"}}})")},
              {"after:doctor.run", Value::Array({Value::String(retry), Value::String(choice)})},
              {"probe_output", Value::Array({Value::String(
                                   "screen_audio=authorized microphone=authorized identity=none\n")})},
              {"on_stop", Value::String("exit")}})
      .Encode();
}

// Where a person clicks, inside each window (its own coordinates), as the pictures show. Every
// window is looked for with its inner size, so a window of the wrong size is not found.
constexpr std::pair<int, int> kTermsLink{270, 134};
constexpr std::pair<int, int> kRetryButton{337, 63};
constexpr std::pair<int, int> kHaikuOption{28, 140};
constexpr std::pair<int, int> kItalianButton{123, 218};
constexpr std::pair<int, int> kStartButton{433, 258};
constexpr std::pair<int, int> kMenuAbout{70, 56};
constexpr std::pair<int, int> kMenuSettings{60, 364};
constexpr std::pair<int, int> kSetUpButton{139, 480};
constexpr std::pair<int, int> kRecordButton{200, 155};
// Settings when the engine offers summaries: the Anthropic key's field and its Save button, the
// first button of the question that follows a first key, and the Remove button a saved key shows.
constexpr std::pair<int, int> kAnthropicKeyField{126, 143};
constexpr std::pair<int, int> kAnthropicSave{376, 143};
constexpr std::pair<int, int> kContinueButton{376, 433};
constexpr std::pair<int, int> kAnthropicRemove{447, 143};

using Rect = WindowRect;

class PagesOnDesktop : public ShellDesktopTest {
 protected:
  void SetUp() override {
    ShellDesktopTest::SetUp();
    if (HasFatalFailure()) return;

    fs::create_directories(bin());
    fs::create_directories(root() + "/home");
    fs::copy_file(test_bin("quillon-shell-gtk"), bin() + "/quillon-shell");
    for (const char* name : {"quillon-engine", "quillon-capture"})
      fs::create_symlink(test_bin("shell_fake_child"), bin() + "/" + name);
    std::ofstream(bin() + "/scenario.json") << scenario();
    link_built_parts();
    // The user's browser.
    place_default_app("quillon-test-browser", "Test browser", "%u",
                      {"x-scheme-handler/https", "x-scheme-handler/http"});
  }

  void print_logs() const override {
    std::cerr << "shell.log:\n"
              << read_text(root() + "/state/" + kIdentifier + "/logs/shell.log").substr(0, 8000);
    std::cerr << "engine input:\n" << engine_input().substr(0, 4000);
    if (auto tree = session_->window_tree()) std::cerr << "windows:\n" << *tree;
  }

  std::string bin() const { return root() + "/bin"; }

  void start_shell() {
    process::Command c;
    c.Program = bin() + "/quillon-shell";
    c.Env = env();
    for (const std::string& e :
         {"HOME=" + root() + "/home", "XDG_DATA_HOME=" + root() + "/data",
          "XDG_STATE_HOME=" + root() + "/state", "XDG_CONFIG_HOME=" + root() + "/config",
          "XDG_DATA_DIRS=" + root() + "/share:/usr/share", "QUILLON_TEST_IDENTIFIER=" + kIdentifier}) {
      c.Env.push_back(e);
    }
    // The sanitizer build's settings reach the shell too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) c.Env.push_back(std::string(name) + "=" + v);
    }
    c.Stdout = process::Io::Null();
    launch_shell(std::move(c));
  }

  // Every line the fake engine and capture program read, responses to the engine's requests too.
  std::string engine_input() const {
    std::string out;
    for (int n = 1; fs::exists(bin() + "/start-" + std::to_string(n)); ++n)
      out += read_text(bin() + "/in-" + std::to_string(n) + ".log");
    return out;
  }
  // The shell's answer to the engine's request `id`: its result, or nothing yet.
  std::optional<std::string> answer_to(const std::string& id) const {
    std::istringstream lines(engine_input());
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      if (!v || !v->IsObject()) continue;
      const Value* i = v->FindExact("id");
      const Value* result = v->FindExact("result");
      if (i != nullptr && i->IsString() && i->Str() == id && result != nullptr) return result->Encode();
    }
    return std::nullopt;
  }
  std::size_t calls(const std::string& method) const {
    return count_of(engine_input(), R"("method":")" + method + "\"");
  }

  // The window with this title (and size, when given), once it is shown.
  std::optional<Rect> window(const std::string& title, const std::string& size = "",
                             std::chrono::milliseconds limit = 20s) const {
    return find_window(*session_, title, size, limit);
  }
  // The menu's own window (the shell shows it without a tray), once the menu in it is taller than
  // `min_height`: the window grows as the menu fills.
  std::optional<Rect> menu_window(int min_height) const {
    std::optional<Rect> menu;
    const bool filled = eventually(
        [&] {
          menu = window("Quillon", "", 1s);
          return menu && menu->h > min_height;
        },
        20s);
    return filled ? menu : std::nullopt;
  }
  bool gone(const std::string& title, const std::string& size = "") const {
    return eventually(
        [&] {
          std::vector<std::string> args = {"find", title};
          if (!size.empty()) args.push_back(size);
          auto r = pointer(args);
          return r && r->Status.Code == 1;
        },
        10s);
  }
  bool drawn_at(int x, int y) const { return testing::drawn_at(*session_, x, y); }
  // A click once the page has drawn what is under the pointer (a busy machine draws late).
  void click(const std::string& title, const std::string& size, int x, int y) const {
    auto w = window(title, size);
    ASSERT_TRUE(w) << title;
    std::vector<std::string> raise = {"raise", title};
    if (!size.empty()) raise.push_back(size);
    ASSERT_TRUE(pointer(raise));
    ASSERT_TRUE(eventually([&] { return drawn_at(w->x + x, w->y + y); }, 20s))
        << "nothing drawn at " << x << "," << y << " in " << title;
    std::vector<std::string> args = {"click", title};
    if (!size.empty()) args.push_back(size);
    args.push_back(std::to_string(x));
    args.push_back(std::to_string(y));
    auto r = pointer(args);
    ASSERT_TRUE(r && r->Status.Success()) << "click in " << title;
  }
  void close(const std::string& title) const {
    auto r = pointer({"close", title});
    ASSERT_TRUE(r && r->Status.Success()) << "close " << title;
    EXPECT_TRUE(gone(title)) << title << " stayed open";
  }
  // A picture of the window on top, once its page had time to draw.
  void shot(const std::string& title, const std::string& size, const Rect& r, const std::string& name) const {
    std::vector<std::string> args = {"raise", title};
    if (!size.empty()) args.push_back(size);
    EXPECT_TRUE(pointer(args)) << name;
    std::this_thread::sleep_for(1500ms);
    const std::string dir = built_bin("").substr(0, built_bin("").size() - 4) + "desktop-screenshots";
    EXPECT_TRUE(session_->screenshot(dir + "/" + name + ".png", r.x, r.y, r.w, r.h)) << name;
  }

  bool tray_click(BusStandIn& tray, const std::string& label) {
    return eventually(
        [&] {
          auto r = tray.ask("click " + label, "clicked");
          return r && r->FindExact("event")->Str() == "clicked";
        },
        20s);
  }

  std::unique_ptr<PrivateKeyring> keyring_;
};

TEST_F(PagesOnDesktop, EachWindowAsAPersonOpensItAndItsCallsComeBack) {
  auto tray = BusStandIn::Start(test_bin("desktop-status-watcher"), env());
  ASSERT_TRUE(tray) << tray.error().Text();
  start_shell();
  ASSERT_TRUE((*tray)->wait_event("registered", 0, 20s));

  // A recording start asks for consent first; the answer starts the capture program.
  ASSERT_TRUE(tray_click(**tray, "Start recording — English"));
  auto consent = window("Recording", "520x300");
  ASSERT_TRUE(consent);
  EXPECT_EQ(calls("capture.start"), 0u);
  shot("Recording", "", *consent, "consent");
  click("Recording", "", kRecordButton.first, kRecordButton.second);
  EXPECT_TRUE(eventually([&] { return calls("capture.start") == 1; }, 15s));
  EXPECT_TRUE(gone("Recording"));
  ASSERT_TRUE(tray_click(**tray, "Stop recording"));
  EXPECT_TRUE(eventually([&] { return calls("capture.stop") == 1; }, 15s));

  // Settings reads the engine's settings when it opens.
  std::size_t before = calls("config.get");
  ASSERT_TRUE(tray_click(**tray, "Settings…"));
  auto settings = window("Settings", "600x760");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(eventually([&] { return calls("config.get") > before; }, 15s));
  shot("Settings", "", *settings, "settings");

  // The welcome window from its button in Settings; it asks the engine for the models' state.
  before = calls("models.status");
  click("Settings", "", kSetUpButton.first, kSetUpButton.second);
  auto welcome = window("Welcome to Quillon", "600x720");
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(eventually([&] { return calls("models.status") > before; }, 15s));
  shot("Welcome to Quillon", "", *welcome, "welcome");
  close("Welcome to Quillon");
  close("Settings");

  // About: its links leave through the user's browser.
  ASSERT_TRUE(tray_click(**tray, "About Quillon"));
  auto about = window("About Quillon", "540x640");
  ASSERT_TRUE(about);
  shot("About Quillon", "", *about, "about");
  click("About Quillon", "", kTermsLink.first, kTermsLink.second);
  std::string opened;
  EXPECT_TRUE(eventually(
      [&] {
        opened = read_text(root() + "/opened.txt");
        return !opened.empty();
      },
      15s));
  EXPECT_TRUE(opened.starts_with("https://")) << opened;
  close("About Quillon");

  // Doctor runs the engine's checks; once they ran, the engine asks the two summary questions.
  ASSERT_TRUE(tray_click(**tray, "Run doctor"));
  auto doctor = window("Doctor", "580x440");
  ASSERT_TRUE(doctor);
  EXPECT_TRUE(eventually([&] { return calls("doctor.run") == 1; }, 15s));

  auto retry = window("Summary", "460x200");
  ASSERT_TRUE(retry);
  shot("Summary", "460x200", *retry, "ask-retry");
  click("Summary", "460x200", kRetryButton.first, kRetryButton.second);
  EXPECT_TRUE(eventually([&] { return answer_to("e1").has_value(); }, 15s));
  EXPECT_EQ(answer_to("e1").value_or(""), R"({"retry":true})");
  EXPECT_TRUE(gone("Summary", "460x200"));

  auto choice = window("Summary", "480x430");
  ASSERT_TRUE(choice);
  shot("Summary", "480x430", *choice, "ask-choice");
  click("Summary", "480x430", kHaikuOption.first, kHaikuOption.second);
  click("Summary", "480x430", kItalianButton.first, kItalianButton.second);
  click("Summary", "480x430", kStartButton.first, kStartButton.second);
  EXPECT_TRUE(eventually([&] { return answer_to("e2").has_value(); }, 15s));
  EXPECT_EQ(answer_to("e2").value_or(""), R"({"model_id":"claude-haiku-5-5","response_language":"it"})");
  EXPECT_TRUE(gone("Summary", "480x430"));

  shot("Doctor", "", *doctor, "doctor");
  close("Doctor");

  // The web view keeps its data and caches in folders of the application's identifier, private to
  // the user, and none in folders named after the program.
  for (const std::string& dir :
       {root() + "/data/" + kIdentifier + "/webkit", root() + "/home/.cache/" + kIdentifier + "/webkit"}) {
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(dir, ec)) << dir;
    EXPECT_EQ(fs::status(dir, ec).permissions(), fs::perms::owner_all) << dir;
  }
  EXPECT_FALSE(fs::exists(root() + "/data/quillon-shell"));
  EXPECT_FALSE(fs::exists(root() + "/home/.cache/quillon-shell"));
}

// Without a tray the menu is a window of its own, and its entries open the pages as the tray's do.
TEST_F(PagesOnDesktop, TheMenuWindowWithoutATrayOpensThePages) {
  start_shell();
  // The window grows as the menu fills, once the engine has answered.
  const auto menu = menu_window(200);
  ASSERT_TRUE(menu);
  shot("Quillon", "", *menu, "tray-menu");
  // Provider keys pass through the shell's pages: no other process of the user reads its memory
  // (a test run with CAP_SYS_PTRACE, as root, reads any process: the check needs a plain user).
  if (!fixtures::MayReadUndumpable()) {
    EXPECT_FALSE(fixtures::ReadableByPeer(shell_->Pid()));
  }
  click("Quillon", "", kMenuAbout.first, kMenuAbout.second);
  EXPECT_TRUE(window("About Quillon", "540x640"));
}

// Closing a question window with its close button is an answer too: the engine hears "no".
TEST_F(PagesOnDesktop, AQuestionWindowClosedByItsCloseButtonAnswersNo) {
  auto v = json::Parse(scenario());
  ASSERT_TRUE(v);
  Value s = *v;
  s.Set("after_hello",
        Value::Array({Value::String(request_line("e7", "ui.ask_retry", R"({"run_id":"run-1"})"))}));
  std::ofstream(bin() + "/scenario.json") << s.Encode();
  start_shell();
  ASSERT_TRUE(window("Summary", "460x200"));
  EXPECT_FALSE(answer_to("e7"));
  close("Summary");
  EXPECT_TRUE(eventually([&] { return answer_to("e7").has_value(); }, 15s));
  EXPECT_EQ(answer_to("e7").value_or(""), R"({"retry":false})");
}

// A provider key typed into Settings and saved as a person saves it: it reaches the engine's check
// and the login keyring (through an encrypted session: the bus never carries it in clear), and once
// the page shows it saved, the shell holds no copy of it (the web view's own processes aside).
TEST_F(PagesOnDesktop, AKeySavedFromSettingsLeavesNoCopyInTheShell) {
  const std::string key = "sk-ant-api03-" + std::string("pagescan") + "-7Hq2Zx9Lw4Vd8Kc3Nb6";
  auto v = json::Parse(scenario());
  ASSERT_TRUE(v);
  Value s = *v;
  s.Set("features", Value::Array({Value::String("summaries")}));
  Value replies = *s.FindExact("replies");
  replies.Set("keys.verify", Value::Object({{"ok", Value::Bool(true)}}));
  s.Set("replies", std::move(replies));
  std::ofstream(bin() + "/scenario.json") << s.Encode();

  keyring_ = std::make_unique<PrivateKeyring>(session_->bus());
  ASSERT_TRUE(keyring_->start_keyring());
  ASSERT_TRUE(eventually([&] { return session_->bus_has("org.freedesktop.secrets"); }, 20s));
  // Every message on the session bus, as it crossed it; a signal of the test's own shows when the
  // monitor listens.
  io::Fd traffic(::open((root() + "/bus.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  process::Command m;
  m.Program = "/usr/bin/dbus-monitor";
  m.Args = {"--session", "--binary"};
  m.Env = env();
  m.Stdout = process::Io::From(traffic.Get());
  auto monitor = process::Start(m);
  ASSERT_TRUE(monitor) << monitor.error().Text();
  ASSERT_TRUE(eventually(
      [&] {
        process::Command c;
        c.Program = "/usr/bin/dbus-send";
        c.Args = {"--session", "--type=signal", "/com/norvik/test", "com.norvik.test.Listening"};
        c.Env = env();
        (void)process::Run(Context::Background(), c, {});
        return read_text(root() + "/bus.bin").find("com.norvik.test") != std::string::npos;
      },
      20s));

  // Settings is opened from the menu's own window (no tray here): the way to the page does not
  // matter to what is measured.
  start_shell();
  ASSERT_TRUE(menu_window(400));
  click("Quillon", "", kMenuSettings.first, kMenuSettings.second);
  auto settings = window("Settings", "600x760");
  ASSERT_TRUE(settings);
  // The menu's window keeps the keyboard (there is no window manager to move it): it goes.
  close("Quillon");
  shot("Settings", "", *settings, "settings-keys");

  click("Settings", "", kAnthropicKeyField.first, kAnthropicKeyField.second);
  auto typed = pointer({"type", key});
  ASSERT_TRUE(typed && typed->Status.Success());
  const std::size_t before_save = calls("config.get");
  click("Settings", "", kAnthropicSave.first, kAnthropicSave.second);
  click("Settings", "", kContinueButton.first, kContinueButton.second);

  // The engine checked the key as typed, the shell wrote it, and the page read the keys back.
  const std::string log = root() + "/state/" + kIdentifier + "/logs/shell.log";
  ASSERT_TRUE(eventually([&] { return count_of(read_text(log), R"("event":"keys.saved")") == 1; }, 30s));
  EXPECT_EQ(count_of(engine_input(), R"("key":")" + key + "\""), 1u);
  EXPECT_TRUE(eventually([&] { return calls("config.get") > before_save; }, 15s));
  process::Command search;
  search.Program = "/usr/bin/dbus-send";
  search.Args = {"--session",
                 "--print-reply",
                 "--dest=org.freedesktop.secrets",
                 "/org/freedesktop/secrets",
                 "org.freedesktop.Secret.Service.SearchItems",
                 "dict:string:string:service,com.norvik.quillon.keys,account,anthropic"};
  search.Env = env();
  auto found = process::Run(Context::Background(), search, {});
  ASSERT_TRUE(found && found->Status.Success());
  EXPECT_NE(found->Stdout.Kept.find("object path \"/org/freedesktop/secrets/collection/login/"),
            std::string::npos)
      << found->Stdout.Kept;
  // The page shows the key saved: a Remove button beside it.
  EXPECT_TRUE(eventually(
      [&] { return drawn_at(settings->x + kAnthropicRemove.first, settings->y + kAnthropicRemove.second); },
      15s));
  shot("Settings", "", *settings, "settings-key-saved");

  const std::string bus = read_text(root() + "/bus.bin");
  EXPECT_NE(bus.find("dh-ietf1024-sha256-aes128-cbc-pkcs7"), std::string::npos);
  EXPECT_EQ(count_of(bus, key), 0u) << "the key crossed the session bus in clear";

  // No other process of the user reads the shell's memory (a test run as root reads any: the
  // check needs a plain user, and the scan needs root).
  if (!fixtures::MayReadUndumpable()) {
    EXPECT_FALSE(fixtures::ReadableByPeer(shell_->Pid()));
    GTEST_SKIP() << "reading the shell's memory needs CAP_SYS_PTRACE: no scan for the key";
  }
  auto hits = fixtures::FindInMemory(shell_->Pid(), fixtures::Shifted(key));
  ASSERT_TRUE(hits) << hits.error().Text();
  std::string where;
  for (const fixtures::MemoryHit& h : *hits) {
    char at[32];
    std::snprintf(at, sizeof at, "%#lx", h.address);
    where += std::string("  ") + at + " in " + h.mapping + "\n";
  }
  EXPECT_EQ(hits->size(), 0u) << "copies of the key in the shell's memory:\n" << where;
}

}  // namespace
}  // namespace quillon::testing

// The shell on a desktop of the test's own: an X server without a screen, a private session bus with
// a tray and a notification server of our own, a private sound server, and the real engine with
// generated models. A person's path through it: start a recording from the tray's menu, watch the
// title count, stop it, get the "Transcript ready" notification, click it, and the transcript opens
// in the application the user chose for it. Without a tray, the menu shows in a window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/context/context.h"
#include "common/process/process.h"
#include "tests/desktop/session.h"
#include "tests/desktop/shell_fixture.h"
#include "tests/desktop/shell_tree.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/sound_server.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

const std::string kIdentifier = "com.norvik.quillon";

class ShellOnDesktop : public ShellDesktopTest {
 protected:
  void print_logs() const override {
    const std::string logs = root() + "/state/" + kIdentifier + "/logs";
    for (const char* f : {"shell.log", "capture.stderr.log", "engine.stderr.log"}) {
      std::cerr << f << ":\n" << read_text(logs + "/" + f).substr(0, 4000);
    }
  }

  std::string data() const { return root() + "/data/" + kIdentifier; }
  std::string recordings() const { return root() + "/home/Quillon Recordings"; }
  // The first file the desktop's opener was asked to open, once it was: a session's transcript.md.
  std::string opened_transcript() const {
    std::string opened;
    EXPECT_TRUE(eventually(
        [&] {
          opened = read_text(root() + "/opened.txt");
          return !opened.empty();
        },
        15s))
        << "nothing was opened";
    opened = opened.substr(0, opened.find('\n'));
    EXPECT_TRUE(opened.starts_with(recordings() + "/")) << opened;
    EXPECT_TRUE(opened.ends_with("/transcript.md")) << opened;
    return opened;
  }

  // The shell's programs in a bin folder of their own, the capture program with the private sound
  // server, the models with a catalog signed by the test's key, and the user's choice of opener.
  void prepare() {
    auto s = StartMeetingSound(root());
    ASSERT_TRUE(s) << s.error().Text();
    sound_ = std::move(*s);
    fs::create_directories(root() + "/home");
    ASSERT_TRUE(PlaceShellPrograms(root(), CAPTURE_EXE, BRINDLE_LIB, *sound_, /*keep_home=*/false));
    ASSERT_TRUE(PlaceShellData(data(), key_));

    // The user's default application for Markdown.
    place_default_app("quillon-test-opener", "Test opener", "%f", {"text/markdown"});
  }

  void start_shell() {
    process::Command c;
    c.Program = root() + "/bin/quillon-shell";
    c.Env = env();
    for (const std::string& e :
         {"HOME=" + root() + "/home", "XDG_DATA_HOME=" + root() + "/data",
          "XDG_STATE_HOME=" + root() + "/state", "XDG_CONFIG_HOME=" + root() + "/config",
          "XDG_DATA_DIRS=" + root() + "/share:/usr/share", "QUILLON_TEST_IDENTIFIER=" + kIdentifier,
          "QUILLON_TEST_UPDATE_PUBKEY=" + key_.KeyText()}) {
      c.Env.push_back(e);
    }
    if (sound_) {
      for (const std::string& e : sound_->ClientEnv()) {
        if (!e.starts_with("HOME=")) c.Env.push_back(e);
      }
    }
    c.Stdout = process::Io::Null();
    launch_shell(std::move(c));
  }

  // The shell's tree as installed: its own icons (status icons, which the tray reads from the
  // item's theme path) and the page-window module. The package links the application icon, named
  // after the identifier, into the system's theme, where other programs look.
  void place_installed_parts() {
    const std::string build = built_bin("").substr(0, built_bin("").size() - 4);
    fs::copy(build + "share/icons", root() + "/share/icons", fs::copy_options::recursive);
    fs::create_directories(root() + "/lib/quillon");
    fs::create_symlink(build + "lib/quillon/libquillon_webview.so",
                       root() + "/lib/quillon/libquillon_webview.so");
    const std::string system_apps = root() + "/system/icons/hicolor/scalable/apps";
    fs::create_directories(system_apps);
    fs::copy_file(build + "share/icons/hicolor/scalable/apps/quillon.svg",
                  system_apps + "/" + kIdentifier + ".svg");
  }
  Result<std::unique_ptr<XfceDesktop>> start_xfce() {
    return XfceDesktop::Start(*session_, root() + "/config",
                              {"HOME=" + root() + "/home", "XDG_CONFIG_HOME=" + root() + "/config",
                               "XDG_DATA_DIRS=" + root() + "/system:/usr/share"});
  }

  // What a screen reader hears in a window of the shell: its headings, paragraphs and buttons, one
  // per line, read through the desktop's accessibility bus (page_text.py).
  std::string heard(const std::string& window) const {
    process::Command c;
    c.Program = "/usr/bin/python3";
    c.Args = {PAGE_TEXT_SCRIPT, "quillon-shell", window};
    c.Env = env();
    auto r = process::Run(Context::Background(), c, {});
    return r && r->Status.Success() ? r->Stdout.Kept : std::string();
  }

  // The installed program itself, with the user's folders under the test's.
  process::Command installed_shell() {
    process::Command c;
    c.Program = built_bin("quillon-shell");
    c.Env = env();
    for (const std::string& e :
         {"HOME=" + root() + "/home", "XDG_DATA_HOME=" + root() + "/data",
          "XDG_STATE_HOME=" + root() + "/state", "XDG_CONFIG_HOME=" + root() + "/config"}) {
      c.Env.push_back(e);
    }
    return c;
  }
  void start_installed_shell() { launch_shell(installed_shell()); }
  std::string screenshot(const std::string& name) const {
    return built_bin("").substr(0, built_bin("").size() - 4) + "desktop-screenshots/" + name;
  }
  std::string installed_log() const { return root() + "/state/" SHELL_IDENTIFIER "/logs/shell.log"; }
  // The lines of the installed program's log with this event.
  std::vector<Value> logged(const std::string& event) const {
    std::vector<Value> out;
    std::istringstream lines(read_text(installed_log()));
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      if (!v || !v->IsObject()) continue;
      const Value* e = v->FindExact("event");
      if (e != nullptr && e->IsString() && e->Str() == event) out.push_back(std::move(*v));
    }
    return out;
  }
  // The menu's own window, mapped on the screen: {x, y, w, h} of its inside.
  std::optional<std::array<int, 4>> menu_window() const {
    auto r = pointer({"find", "Quillon"});
    std::array<int, 4> box{};
    if (!r || !r->Status.Success() ||
        std::sscanf(r->Stdout.Kept.c_str(), "%d %d %d %d", &box[0], &box[1], &box[2], &box[3]) != 4) {
      return std::nullopt;
    }
    return box;
  }

  // The pointer's move or click, done.
  bool pointed(const std::vector<std::string>& args) const {
    auto r = pointer(args);
    return r && r->Status.Success();
  }

  bool label_is(BusStandIn& tray, const std::string& text, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          auto label = tray.ask("label", "label");
          return label && label->FindExact("value") != nullptr && label->FindExact("value")->Str() == text;
        },
        limit);
  }

  fixtures::minisign::KeyPair key_ = fixtures::minisign::KeyPair::Generate();
  std::unique_ptr<fixtures::SoundServer> sound_;
};

TEST_F(ShellOnDesktop, RecordFromTheTrayAndOpenTheTranscriptFromItsNotification) {
  prepare();
  auto tray = BusStandIn::Start(test_bin("desktop-status-watcher"), env());
  ASSERT_TRUE(tray) << tray.error().Text();
  auto notifications = BusStandIn::Start(test_bin("desktop-notification-server"), env());
  ASSERT_TRUE(notifications) << notifications.error().Text();
  start_shell();
  ASSERT_TRUE((*tray)->wait_event("registered", 0, 20s));
  ASSERT_TRUE(menu_shows(**tray, "Start recording — English", 60s));

  auto start = (*tray)->ask("click Start recording — English", "clicked");
  ASSERT_TRUE(start && start->FindExact("event")->Str() == "clicked") << (start ? start->Encode() : "");
  // The title counts the recording's seconds, and the icon says it records.
  EXPECT_TRUE(label_is(**tray, "00:01", 15s));
  EXPECT_TRUE(label_is(**tray, "00:02", 5s));
  auto icon = (*tray)->ask("icon", "icon");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->FindExact("value")->Str(), "quillon-recording");
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(menu_shows(**tray, "Stop recording", 5s));
  auto stop = (*tray)->ask("click Stop recording", "clicked");
  ASSERT_TRUE(stop && stop->FindExact("event")->Str() == "clicked");

  auto ready = (*notifications)
                   ->wait(
                       [](const Value& v) {
                         const Value* body = v.IsObject() ? v.FindExact("body") : nullptr;
                         return body != nullptr && body->Str().starts_with("Transcript ready");
                       },
                       0, 120s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->FindExact("app")->Str(), "Quillon");
  // The icon's name is the one the package installs into the system's icon theme.
  EXPECT_EQ(ready->FindExact("icon")->Str(), kIdentifier);
  // A click on the notification opens the transcript with the user's application for it.
  const std::string id = std::to_string(*ready->FindExact("id")->Uint64());
  ASSERT_TRUE((*notifications)->ask("action " + id + " default", "done"));
  const std::string opened = opened_transcript();
  EXPECT_TRUE(fs::is_regular_file(opened)) << opened;

  ASSERT_TRUE(shell_->Signal(SIGTERM));
  auto status = shell_->WaitUntil(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  shell_.reset();
}

// The pixels of a screenshot in PPM (P6, 8 or 16 bits a sample) for which `wanted` (r, g, b, each
// 0-255) holds; -1 when the file is no such picture.
int count_pixels(const std::string& ppm, const std::function<bool(int, int, int)>& wanted) {
  std::istringstream in(read_text(ppm));
  std::string magic;
  int w = 0, h = 0, max = 0;
  if (!(in >> magic >> w >> h >> max) || magic != "P6" || (max != 255 && max != 65535)) return -1;
  in.get();
  const int bytes = max == 255 ? 1 : 2;
  int n = 0;
  for (int i = 0; i < w * h; ++i) {
    unsigned char px[6];
    if (!in.read(reinterpret_cast<char*>(px), 3 * bytes)) return -1;
    // The high byte of a 16-bit sample comes first.
    if (wanted(px[0], px[bytes], px[2 * bytes])) ++n;
  }
  return n;
}

// {x, y, w, h} on the screen of the first window larger than a helper's whose line in the tree
// holds `text`.
std::optional<std::array<int, 4>> window_box(const std::string& tree, const std::string& text) {
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    int w = 0, h = 0, x = 0, y = 0, ax = 0, ay = 0;
    const std::size_t at = line.find(")  ");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at + 3, "%dx%d+%d+%d  +%d+%d", &w, &h, &x, &y, &ax, &ay) == 6 && w > 50 &&
        h > 30) {
      return std::array<int, 4>{ax, ay, w, h};
    }
  }
  return std::nullopt;
}

// The same path on a desktop nobody here wrote: xfce4-panel's status tray, which draws no label,
// xfwm4 and xfce4-notifyd. The title reaches the person as the item's tooltip, the notification
// shows the application's icon from the system's icon theme, and a window fits the work area the
// panel leaves.
TEST_F(ShellOnDesktop, OnXfceTheTitleTheIconAndTheWindowsReachAPerson) {
  prepare();
  place_installed_parts();
  const std::string build = built_bin("").substr(0, built_bin("").size() - 4);
  auto xfce = start_xfce();
  ASSERT_TRUE(xfce) << xfce.error().Text();
  start_shell();
  auto tray = BusStandIn::Start(test_bin("desktop-status-watcher"), env(), {"--host"});
  ASSERT_TRUE(tray) << tray.error().Text();
  ASSERT_TRUE(menu_shows(**tray, "Start recording — English", 60s));
  const std::string shots = build + "desktop-screenshots/";

  auto start = (*tray)->ask("click Start recording — English", "clicked");
  ASSERT_TRUE(start && start->FindExact("event")->Str() == "clicked") << (start ? start->Encode() : "");
  auto title_is = [&](const std::string& want) {
    return eventually(
        [&] {
          auto t = (*tray)->ask("title", "title");
          return t && t->FindExact("value") != nullptr && t->FindExact("value")->Str() == want;
        },
        15s);
  };
  EXPECT_TRUE(title_is("Quillon — 00:02"));
  auto description = (*tray)->ask("description", "description");
  ASSERT_TRUE(description);
  EXPECT_TRUE(description->FindExact("value")->Str().starts_with("Quillon — 00:"));
  // The pointer rests on the item (the tray's first, at the panel's left end): its tooltip shows
  // the title below the panel, on the bare (black) screen.
  const int half = XfceDesktop::kPanelHeight / 2;
  ASSERT_TRUE(pointed({"hover", std::to_string(half), std::to_string(half)}));
  const std::string below = root() + "/below-panel.ppm";
  EXPECT_TRUE(eventually(
      [&] {
        return session_->screenshot(below, 0, XfceDesktop::kPanelHeight + 1, 400, 60) &&
               count_pixels(below, [](int r, int g, int b) { return r + g + b > 30; }) > 100;
      },
      10s))
      << "no tooltip under the panel";
  EXPECT_TRUE(session_->screenshot(shots + "xfce-panel-title-tooltip.png", 0, 0, 400, 100));

  // A window as tall as the settings fits the work area the panel leaves, title bar and all.
  ASSERT_TRUE((*tray)->ask("click Settings…", "clicked"));
  std::array<int, 4> settings{};
  EXPECT_TRUE(eventually(
      [&] {
        auto tree = session_->window_tree();
        auto box = tree ? window_box(*tree, "\"Settings\": (") : std::nullopt;
        if (box) settings = *box;
        // Placed by the window manager below the panel, with room for its title bar.
        return box && (*box)[1] - 20 >= XfceDesktop::kPanelHeight && (*box)[1] + (*box)[3] <= 800;
      },
      30s))
      << "the settings window at " << settings[0] << "," << settings[1] << " " << settings[2] << "x"
      << settings[3] << " runs past the work area";
  // And its page is drawn in it: dark text on the light page, below the title bar.
  const std::string page = root() + "/settings.ppm";
  EXPECT_TRUE(eventually(
      [&] {
        return session_->screenshot(page, settings[0], settings[1] + 40, settings[2], settings[3] - 40) &&
               count_pixels(page, [](int r, int g, int b) { return r + g + b < 200; }) > 500;
      },
      30s))
      << "the settings window stays empty";
  EXPECT_TRUE(
      session_->screenshot(shots + "xfce-settings.png", settings[0], settings[1], settings[2], settings[3]));

  auto stop = (*tray)->ask("click Stop recording", "clicked");
  ASSERT_TRUE(stop && stop->FindExact("event")->Str() == "clicked");
  // The notification, with the application's icon (blue), not the missing-image placeholder (grey).
  std::optional<std::array<int, 4>> note;
  ASSERT_TRUE(eventually(
      [&] {
        auto tree = session_->window_tree();
        note = tree ? window_box(*tree, "\"xfce4-notifyd\"") : std::nullopt;
        return note.has_value();
      },
      120s));
  const std::string shot = root() + "/notification.ppm";
  EXPECT_TRUE(eventually(
      [&] {
        auto tree = session_->window_tree();
        if (auto box = tree ? window_box(*tree, "\"xfce4-notifyd\"") : std::nullopt) note = box;
        return session_->screenshot(shot, (*note)[0], (*note)[1], (*note)[2], (*note)[3]) &&
               count_pixels(
                   shot, [](int r, int g, int b) { return b > 150 && r < 110 && g > 60 && g < 160; }) > 200;
      },
      10s))
      << "the notification shows no application icon";
  EXPECT_TRUE(session_->screenshot(shots + "xfce-desktop.png"));

  // xfce4-notifyd shows the notification's own action as a button at its bottom right (a click on
  // the text only dismisses it): a click on it opens the transcript.
  ASSERT_TRUE(pointed(
      {"press", std::to_string((*note)[0] + (*note)[2] - 55), std::to_string((*note)[1] + (*note)[3] - 30)}));
  opened_transcript();
}

// A login where the sound server (PulseAudio, or PipeWire's pulse server) comes after the shell,
// or one where it crashed: nobody could be asked for a permission, so the welcome window that
// opens never says the person refused, and the menu's device line says the server cannot be
// reached rather than "none". Once the server is there, both are true within seconds.
TEST_F(ShellOnDesktop, ASoundServerAwayAtTheStartIsNoRefusalAndIsFollowedWhenBack) {
  prepare();
  sound_->Kill();
  place_installed_parts();
  auto xfce = start_xfce();
  ASSERT_TRUE(xfce) << xfce.error().Text();
  start_shell();
  auto tray = BusStandIn::Start(test_bin("desktop-status-watcher"), env(), {"--host"});
  ASSERT_TRUE(tray) << tray.error().Text();
  EXPECT_TRUE(menu_shows(**tray, "Sound server not reachable", 60s));

  // The welcome window opens by itself: a permission could not be had. Each of its permission
  // rows names the sound server; none says "Not allowed" or "You said no", however often the
  // page asks again (every 2 s).
  const std::string welcome = "Welcome to Quillon";
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        text = heard(welcome);
        return text.find("Microphone No sound server") != std::string::npos &&
               text.find("System Audio Recording No sound server") != std::string::npos;
      },
      60s))
      << text;
  for (int look = 0; look < 3; ++look) {
    // Looked at again after the page's next question to the shell (every 2 s); a read of the
    // accessibility bus that a busy machine left without an answer is made again.
    if (look > 0) std::this_thread::sleep_for(2s);
    EXPECT_TRUE(eventually(
        [&] {
          text = heard(welcome);
          return !text.empty();
        },
        30s));
    EXPECT_NE(text.find("cannot reach the sound server of this computer"), std::string::npos) << text;
    for (const char* refusal : {"Not allowed", "You said no", "Not asked yet"}) {
      EXPECT_EQ(text.find(refusal), std::string::npos) << refusal << " heard while the server is away:\n"
                                                       << text;
    }
  }
  // Nobody was asked for anything: the menu does not say a permission is missing either (the
  // launch's check, which opened the window, has answered by now).
  EXPECT_TRUE(menu_shows(**tray, "Sound server not reachable", 10s));
  EXPECT_FALSE(menu_shows(**tray, "A permission is missing — Quillon cannot record yet", 0s));
  std::optional<std::array<int, 4>> box;
  ASSERT_TRUE(eventually(
      [&] {
        auto tree = session_->window_tree();
        box = tree ? window_box(*tree, "\"" + welcome + "\": (") : std::nullopt;
        return box.has_value();
      },
      10s));
  EXPECT_TRUE(session_->screenshot(screenshot("xfce-welcome-sound-server-away.png"), (*box)[0], (*box)[1],
                                   (*box)[2], (*box)[3]));

  // The server starts. The device line names the devices, and the page the permissions.
  ASSERT_TRUE(sound_->Restart());
  const auto back = std::chrono::steady_clock::now();
  auto devices_named = [&] {
    auto layout = (*tray)->ask("layout", "layout");
    const std::string l = layout ? layout->Encode(false) : "";
    return l.find("\"label\":\"Mic: ") != std::string::npos && l.find("Mic: none") == std::string::npos &&
           l.find("Out: none") == std::string::npos &&
           l.find("Sound server not reachable") == std::string::npos;
  };
  ASSERT_TRUE(eventually(devices_named, 30s));
  const auto menu_after = std::chrono::steady_clock::now() - back;
  ASSERT_TRUE(eventually(
      [&] {
        text = heard(welcome);
        return text.find("Microphone Allowed") != std::string::npos &&
               text.find("System Audio Recording Allowed") != std::string::npos;
      },
      30s))
      << text;
  const auto page_after = std::chrono::steady_clock::now() - back;
  // On an idle machine both come within about 1.5 s (the device watcher tries every second, the
  // page asks every 2 s); these times include the test's own reading of the tray and of the
  // accessibility bus, which a busy machine slows, so they are printed rather than held to.
  std::cout << "after the server's return: the device line in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(menu_after).count()
            << " ms, the permissions in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(page_after).count() << " ms\n";
  EXPECT_TRUE(session_->screenshot(screenshot("xfce-welcome-sound-server-back.png"), (*box)[0], (*box)[1],
                                   (*box)[2], (*box)[3]));
}

// The installed program itself: without a tray on the bus its menu opens in a window of its own.
TEST_F(ShellOnDesktop, WithoutATrayTheMenuShowsInAWindow) {
  start_installed_shell();
  // After the grace a tray has to appear in.
  ASSERT_TRUE(eventually(
      [&] {
        auto tree = session_->window_tree();
        return tree && tree->find("\"Quillon\": (\"quillon-shell\"") != std::string::npos;
      },
      40s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(session_->screenshot(screenshot("shell-without-tray.png")));
  // The desktop's own failure reaches the application's log, not only the standard error.
  const std::string log = installed_log();
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = read_text(log);
        return text.find("desktop.no_tray") != std::string::npos &&
               text.find("No status notifier host") != std::string::npos;
      },
      10s));

  // Started again, it hands a reopen to the running shell, which shows its menu, and ends. Were
  // it an update's new shell, the watcher would count that as a start: the running shell is of the
  // new tree too. The test stands in for the watcher, with the pipe on descriptor 3 (a named one,
  // which /bin/sh opens there before it becomes the shell).
  const std::string watch = root() + "/watch";
  ASSERT_EQ(::mkfifo(watch.c_str(), 0600), 0);
  io::Fd reported(::open(watch.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reported.Valid());
  process::Command again = installed_shell();
  const std::string program = again.Program;
  again.Stderr = process::Io::Null();
  again.Program = "/bin/sh";
  again.Args = {"-c", "exec 3>\"$1\" && exec \"$2\"", "sh", watch, program};
  again.Env.push_back("QUILLON_UPDATE_WATCH=3:" + std::to_string(::getpid()));
  auto second = process::Start(again);
  ASSERT_TRUE(second) << second.error().Text();
  auto status = (*second)->WaitUntil(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  char byte = 0;
  EXPECT_EQ(::read(reported.Get(), &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  EXPECT_TRUE(eventually([&] { return read_text(log).find("tray.reopen") != std::string::npos; }, 10s));
  EXPECT_EQ(::kill(shell_->Pid(), 0), 0) << "the running shell ended";
}

}  // namespace
}  // namespace quillon::testing

namespace quillon::testing {
namespace {

// A tray that refuses the item's first registration (one not ready yet; or the library asked for
// it before it had its bus connection, and never registers): the shell makes the item again, it
// registers, and the shell's log says so. No menu window opens beside the tray.
TEST_F(ShellOnDesktop, AnItemTheTrayRefusedIsMadeAgain) {
  auto tray = BusStandIn::Start(test_bin("desktop-status-watcher"), env(), {"--refuse", "1"});
  ASSERT_TRUE(tray) << tray.error().Text();
  start_installed_shell();
  ASSERT_TRUE((*tray)->wait_event("refused", 0, 30s));
  ASSERT_TRUE((*tray)->wait_event("registered", 0, 30s)) << "the item was not made again";
  EXPECT_TRUE(menu_shows(**tray, "Quit Quillon", 30s));
  EXPECT_TRUE(eventually([&] { return !logged("tray.item_registered").empty(); }, 10s));
  const auto remade = logged("tray.item_remade");
  ASSERT_EQ(remade.size(), 1u) << read_text(installed_log());
  EXPECT_EQ(remade[0].FindExact("attempt")->Str(), "2");
  const auto registered = logged("tray.item_registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].FindExact("attempt")->Str(), "2");
  EXPECT_TRUE(logged("desktop.no_tray").empty());
  EXPECT_FALSE(menu_window()) << "a menu window opened beside the tray";
}

// The desktop of a login on Xfce: the session starts the panel beside the programs it starts at
// login, so the tray comes some seconds after the shell. The shell's item registers with it, and no
// menu window is left beside it.
class PanelAfterTheShell : public ShellOnDesktop, public ::testing::WithParamInterface<int> {};

TEST_P(PanelAfterTheShell, LeavesTheItemOnThePanelAndNoMenuWindow) {
  auto xfce = XfceDesktop::Start(*session_, root() + "/config",
                                 {"HOME=" + root() + "/home", "XDG_CONFIG_HOME=" + root() + "/config"},
                                 /*panel=*/false);
  ASSERT_TRUE(xfce) << xfce.error().Text();
  start_installed_shell();
  // The delay is the login's, not a wait for the shell.
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  ASSERT_TRUE((*xfce)->start_panel());
  auto tray = BusStandIn::Start(test_bin("desktop-status-watcher"), env(), {"--host"});
  ASSERT_TRUE(tray) << tray.error().Text();
  ASSERT_TRUE(menu_shows(**tray, "Quit Quillon", 60s)) << "the item did not register with the panel";
  EXPECT_TRUE(eventually([&] { return !menu_window(); }, 10s)) << "a menu window stays beside the panel";
  // Whether the panel came within the grace on this machine, or the window it had to open went.
  const std::size_t no_tray = logged("desktop.no_tray").size();
  std::cout << "panel " << GetParam() << " ms after the shell: the menu window "
            << (no_tray == 0 ? "never opened" : "opened, then went") << "\n";
  // The grace began before the shell logged its start: once it is surely over, and the shell's loop
  // has answered the tray again, the end of the grace has had its turn and opened nothing.
  ASSERT_FALSE(logged("app.start").empty());
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(menu_shows(**tray, "Quit Quillon", 30s));
  EXPECT_EQ(logged("desktop.no_tray").size(), no_tray);
  EXPECT_FALSE(menu_window()) << "the grace's end opened a menu window beside the panel";
  EXPECT_TRUE(
      session_->screenshot(screenshot("xfce-panel-" + std::to_string(GetParam()) + "ms-after-shell.png")));
}

INSTANTIATE_TEST_SUITE_P(Delays, PanelAfterTheShell, ::testing::Values(0, 5000));

// Xfce without a panel: after the grace the menu opens in a window inside the screen, its Quit
// entry in view, and choosing it ends the shell.
TEST_F(ShellOnDesktop, OnXfceWithoutAPanelTheMenuWindowFitsAndQuits) {
  auto xfce = XfceDesktop::Start(*session_, root() + "/config",
                                 {"HOME=" + root() + "/home", "XDG_CONFIG_HOME=" + root() + "/config"},
                                 /*panel=*/false);
  ASSERT_TRUE(xfce) << xfce.error().Text();
  const auto started = std::chrono::steady_clock::now();
  start_installed_shell();
  std::optional<std::array<int, 4>> box;
  ASSERT_TRUE(eventually(
      [&] {
        box = menu_window();
        return box.has_value();
      },
      60s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 8s) << "the window did not wait for a tray";
  // The menu the window shows was set (its Quit entry at the bottom).
  ASSERT_TRUE(eventually([&] { return !logged("tray.menu_set").empty(); }, 30s));
  // Measured until the window keeps its size.
  ASSERT_TRUE(eventually([&] {
    auto again = menu_window();
    const bool settled = again && box && *again == *box;
    box = again;
    return settled;
  }));
  const auto [x, y, w, h] = *box;
  // Inside the screen, with the window manager's title bar above it.
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 20);
  EXPECT_LE(x + w, 1280);
  EXPECT_LE(y + h, 800);
  EXPECT_TRUE(session_->screenshot(screenshot("xfce-no-panel-menu-window.png")));
  // "Quit Quillon", the last entry, just above the window's bottom border.
  ASSERT_TRUE(pointed({"click", "Quillon", "40", std::to_string(h - 27)}));
  auto status = shell_->WaitUntil(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(status) << "Quit did not end the shell";
  EXPECT_EQ(status->Code, 0);
  shell_.reset();
}

}  // namespace
}  // namespace quillon::testing

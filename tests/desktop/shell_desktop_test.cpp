// The shell on a desktop of the test's own: an X server without a screen, a private session bus with
// a tray and a notification server of our own, a private sound server, and the real engine with
// generated models. A person's path through it: start a recording from the tray's menu, watch the
// title count, stop it, get the "Transcript ready" notification, click it, and the transcript opens
// in the application the user chose for it. Without a tray, the menu shows in a window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/process/process.h"
#include "tests/desktop/session.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/sound_server.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/test_models.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

const std::string kIdentifier = "com.norvik.quillon";

class ShellOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = DesktopSession::Start(root() + "/session");
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);
  }

  void TearDown() override {
    if (shell_) {
      (void)shell_->Signal(SIGTERM);
      shell_->WaitUntil(std::chrono::steady_clock::now() + 20s);
      shell_.reset();
    }
    if (HasFailure()) {
      std::cerr << "shell stderr:\n" << read_text(root() + "/shell.stderr").substr(0, 6000);
      const std::string logs = root() + "/state/" + kIdentifier + "/logs";
      for (const char* f : {"shell.log", "capture.stderr.log", "engine.stderr.log"}) {
        std::cerr << f << ":\n" << read_text(logs + "/" + f).substr(0, 4000);
      }
    }
  }

  std::string root() const { return dir_.path(); }
  std::string data() const { return root() + "/data/" + kIdentifier; }
  std::string recordings() const { return root() + "/home/Quillon Recordings"; }

  std::vector<std::string> bus_env() const {
    auto env = session_->env();
    env.push_back("PATH=/usr/bin:/bin");
    return env;
  }

  // The shell's programs in a bin folder of their own, the capture program with the private sound
  // server, the models with a catalog signed by the test's key, and the user's choice of opener.
  void prepare() {
    auto s = fixtures::SoundServer::Start(root() + "/sound");
    ASSERT_TRUE(s) << s.error().Text();
    sound_ = std::move(*s);
    ASSERT_TRUE(fixtures::WriteTone(root() + "/system.wav", 1000, 48000, 120));
    ASSERT_TRUE(fixtures::WriteTone(root() + "/mic.wav", 440, 44100, 120));
    ASSERT_TRUE(sound_->Play(root() + "/system.wav", ""));
    ASSERT_TRUE(sound_->Play(root() + "/mic.wav", "voice"));

    const std::string bin = root() + "/bin";
    fs::create_directories(bin);
    fs::create_directories(root() + "/home");
    fs::copy_file(test_bin("quillon-shell-gtk"), bin + "/quillon-shell");
    fs::create_symlink(built_bin("quillon-engine"), bin + "/quillon-engine");
    fs::create_directories(root() + "/capture/bin");
    fs::create_directories(root() + "/capture/lib/quillon");
    const std::string capture = root() + "/capture/bin/quillon-capture";
    fs::copy_file(CAPTURE_EXE, capture);
    fs::copy_file(BRINDLE_LIB, root() + "/capture/lib/quillon/libbrindle_capture.so");
    std::string env_args;
    for (const std::string& e : sound_->ClientEnv()) env_args += " '" + e + "'";
    env_args += " 'DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root() + "/no-bus'";
    std::ofstream(bin + "/quillon-capture")
        << "#!/bin/sh\nexec /usr/bin/env" << env_args << " '" << capture << "' \"$@\"\n";
    fs::permissions(bin + "/quillon-capture", fs::perms::owner_all);

    fs::create_directories(data());
    const std::string catalog = install_models(data() + "/models");
    std::ofstream(data() + "/models-catalog.json") << catalog;
    std::ofstream(data() + "/models-catalog.json.sig") << fixtures::minisign::Sign(key_, catalog);
    std::ofstream(data() + "/config.json")
        << R"({"transcription":{"engine":"parakeet"},"ui":{"ask_before_recording":false,"consent_language":"en"}})";

    // The user's default application for Markdown: a script that notes what it was asked to open.
    fs::create_directories(root() + "/config");
    fs::create_directories(root() + "/share/applications");
    std::ofstream(root() + "/opened.sh")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << root() << "/opened.txt'\n";
    fs::permissions(root() + "/opened.sh", fs::perms::owner_all);
    std::ofstream(root() + "/share/applications/quillon-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << root()
        << "/opened.sh %f\nMimeType=text/markdown;\nNoDisplay=true\n";
    std::ofstream(root() + "/config/mimeapps.list")
        << "[Default Applications]\ntext/markdown=quillon-test-opener.desktop\n";
  }

  void start_shell() {
    process::Command c;
    c.Program = root() + "/bin/quillon-shell";
    c.Env = bus_env();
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
    err_ = io::Fd(::open((root() + "/shell.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    c.Stderr = process::Io::From(err_.Get());
    auto p = process::Start(c);
    ASSERT_TRUE(p) << p.error().Text();
    shell_ = std::move(*p);
  }

  // The tray's menu holds an entry with this text.
  bool menu_shows(BusStandIn& tray, const std::string& text, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          auto layout = tray.ask("layout", "layout");
          return layout && layout->Encode(false).find("\"label\":\"" + text + "\"") != std::string::npos;
        },
        limit);
  }
  bool label_is(BusStandIn& tray, const std::string& text, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          auto label = tray.ask("label", "label");
          return label && label->FindExact("value") != nullptr && label->FindExact("value")->Str() == text;
        },
        limit);
  }

  fixtures::TempDir dir_;
  fixtures::minisign::KeyPair key_ = fixtures::minisign::KeyPair::Generate();
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<fixtures::SoundServer> sound_;
  io::Fd err_;
  std::unique_ptr<process::Process> shell_;
};

TEST_F(ShellOnDesktop, RecordFromTheTrayAndOpenTheTranscriptFromItsNotification) {
  prepare();
  auto tray = BusStandIn::Start(test_bin("desktop-status-watcher"), bus_env());
  ASSERT_TRUE(tray) << tray.error().Text();
  auto notifications = BusStandIn::Start(test_bin("desktop-notification-server"), bus_env());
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
  // A click on the notification opens the transcript with the user's application for it.
  const std::string id = std::to_string(*ready->FindExact("id")->Uint64());
  ASSERT_TRUE((*notifications)->ask("action " + id + " default", "done"));
  std::string opened;
  ASSERT_TRUE(eventually(
      [&] {
        opened = read_text(root() + "/opened.txt");
        return !opened.empty();
      },
      15s));
  opened = opened.substr(0, opened.find('\n'));
  EXPECT_TRUE(opened.starts_with(recordings() + "/")) << opened;
  EXPECT_TRUE(opened.ends_with("/transcript.md")) << opened;
  EXPECT_TRUE(fs::is_regular_file(opened)) << opened;

  ASSERT_TRUE(shell_->Signal(SIGTERM));
  auto status = shell_->WaitUntil(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  shell_.reset();
}

// The installed program itself: without a tray on the bus its menu opens in a window of its own.
TEST_F(ShellOnDesktop, WithoutATrayTheMenuShowsInAWindow) {
  process::Command c;
  c.Program = built_bin("quillon-shell");
  c.Env = bus_env();
  for (const std::string& e :
       {"HOME=" + root() + "/home", "XDG_DATA_HOME=" + root() + "/data",
        "XDG_STATE_HOME=" + root() + "/state", "XDG_CONFIG_HOME=" + root() + "/config"}) {
    c.Env.push_back(e);
  }
  err_ = io::Fd(::open((root() + "/shell.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  c.Stderr = process::Io::From(err_.Get());
  auto p = process::Start(c);
  ASSERT_TRUE(p) << p.error().Text();
  shell_ = std::move(*p);
  ASSERT_TRUE(eventually(
      [&] {
        auto tree = session_->window_tree();
        return tree && tree->find("\"Quillon\": (\"quillon-shell\"") != std::string::npos;
      },
      20s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(session_->screenshot(built_bin("").substr(0, built_bin("").size() - 4) +
                                   "desktop-screenshots/shell-without-tray.png"));
  // The desktop's own failure reaches the application's log, not only the standard error.
  const std::string log = root() + "/state/" SHELL_IDENTIFIER "/logs/shell.log";
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = read_text(log);
        return text.find("desktop.no_tray") != std::string::npos &&
               text.find("No status notifier host") != std::string::npos;
      },
      10s));

  // Started again, it hands a reopen to the running shell, which shows its menu, and ends.
  process::Command again = c;
  again.Stderr = process::Io::Null();
  auto second = process::Start(again);
  ASSERT_TRUE(second) << second.error().Text();
  auto status = (*second)->WaitUntil(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  EXPECT_TRUE(eventually([&] { return read_text(log).find("tray.reopen") != std::string::npos; }, 10s));
  EXPECT_EQ(::kill(shell_->Pid(), 0), 0) << "the running shell ended";
}

}  // namespace
}  // namespace quillon::testing

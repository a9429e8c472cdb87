// What Quillon leaves in a user's home, and the README's steps to remove it, run as they stand. The
// shell runs in a throw-away home with the desktop's default folders (no XDG_* variable set), as a
// person uses it: a recording from the tray, transcribed by the real engine; the settings window,
// whose switch turns opening at login on; a provider key in the keyring; then "Quit Quillon". The
// README's removal steps, read from the README at test time, then run in that home on a desktop
// that lacks secret-tool until the steps install it, and nothing of Quillon's may be left.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "common/context/context.h"
#include "common/process/process.h"
#include "common/text/utf8.h"
#include "shell/host/keystore.h"
#include "tests/desktop/session.h"
#include "tests/desktop/shell_fixture.h"
#include "tests/desktop/shell_tree.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/sound_server.h"
#include "tests/shell/keyring.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

const std::string kPurgeIdentifier = "com.norvik.quillon";
const std::string kKeyService = kPurgeIdentifier + ".keys";
// Where the settings window's "Open Quillon at login" box sits inside its 600x760 window.
constexpr std::pair<int, int> kLoginBox{26, 66};

// The README's removal steps: the first sh block under the heading of that name.
Result<std::string> removal_steps(const std::string& readme) {
  std::istringstream lines(read_text(readme));
  bool under = false, in_block = false;
  std::string steps;
  for (std::string line; std::getline(lines, line);) {
    if (in_block) {
      if (line == "```") return steps;
      steps += line + "\n";
    } else if (line.starts_with("#")) {
      under = line == "### Removing Quillon";
    } else if (under && line == "```sh") {
      in_block = true;
    }
  }
  return Fail(Error("README.md has no ```sh block under \"### Removing Quillon\""));
}

// The paths under `home` whose name has Quillon's in it, relative to it.
std::vector<std::string> quillon_paths(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (text::AsciiLower(it->path().filename().string()).find("quillon") != std::string::npos) {
      out.push_back(fs::relative(it->path(), home).string());
    }
  }
  return out;
}

// Everything under `home`, one path a line, for a person reading a failure.
std::string listing(const std::string& home) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out += "  " + fs::relative(it->path(), home).string() + "\n";
  }
  return out;
}

class Purge : public ShellDesktopTest {
 protected:
  void print_logs() const override {
    std::cerr << "shell.log:\n"
              << read_text(home() + "/.local/state/" + kPurgeIdentifier + "/logs/shell.log").substr(0, 6000);
  }

  std::string home() const { return root() + "/home"; }
  // The programs beside each other outside the home, with the web-view module and the icons where
  // an install has them; the capture program on the private sound server; in the home, the speech
  // models and settings that the welcome window and Settings would have left.
  void prepare() {
    auto s = StartMeetingSound(root());
    ASSERT_TRUE(s) << s.error().Text();
    sound_ = std::move(*s);
    fs::create_directories(home());
    // The capture program keeps the user's home: what it makes there is the user's too.
    ASSERT_TRUE(PlaceShellPrograms(root(), CAPTURE_EXE, BRINDLE_LIB, *sound_, /*keep_home=*/true));
    link_built_parts();
    ASSERT_TRUE(PlaceShellData(home() + "/.local/share/" + kPurgeIdentifier, key_));
  }

  void start_shell() {
    process::Command c;
    c.Program = root() + "/bin/quillon-shell";
    c.Env = env();
    for (const std::string& e : {"HOME=" + home(), "QUILLON_TEST_IDENTIFIER=" + kPurgeIdentifier,
                                 "QUILLON_TEST_UPDATE_PUBKEY=" + key_.KeyText()}) {
      c.Env.push_back(e);
    }
    for (const std::string& e : sound_->ClientEnv()) {
      if (!e.starts_with("HOME=")) c.Env.push_back(e);
    }
    c.Stdout = process::Io::Null();
    launch_shell(std::move(c));
  }

  bool click_entry(BusStandIn& tray, const std::string& text) {
    auto r = tray.ask("click " + text, "clicked");
    return r && r->FindExact("event")->Str() == "clicked";
  }
  using Rect = WindowRect;
  std::optional<Rect> window(const std::string& title, const std::string& size) const {
    return find_window(*session_, title, size, 30s);
  }
  bool drawn_at(int x, int y) const { return testing::drawn_at(*session_, x, y); }

  // The items of our service in the session's Secret Service, as the bus answers a search.
  std::string key_items() const {
    process::Command c;
    c.Program = "/usr/bin/dbus-send";
    c.Args = {"--session",
              "--print-reply",
              "--dest=org.freedesktop.secrets",
              "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service.SearchItems",
              "dict:string:string:service," + kKeyService};
    c.Env = env();
    auto r = process::Run(Context::Background(), c, {});
    EXPECT_TRUE(r && r->Status.Success()) << (r ? r->Stderr.Kept : r.error().Text());
    return r ? r->Stdout.Kept : "";
  }

  // A PATH of every program of this machine but secret-tool, which the package does not bring, and
  // a sudo that stands for the package manager: installing libsecret-tools puts secret-tool there.
  std::string desktop_path() const {
    const std::string path = root() + "/path";
    fs::create_directories(path);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/bin", ec)) {
      const std::string name = e.path().filename().string();
      if (name != "secret-tool" && name != "sudo" && name != "apt" && name != "apt-get") {
        fs::create_symlink(e.path(), path + "/" + name);
      }
    }
    std::ofstream(path + "/sudo") << R"(#!/bin/sh
case " $* " in
  *" install "*libsecret-tools" "*) exec ln -s /usr/bin/secret-tool "$(dirname "$0")/secret-tool" ;;
esac
echo "sudo $*: not on this desktop" >&2
exit 1
)";
    fs::permissions(path + "/sudo", fs::perms::owner_all);
    return path;
  }

  fixtures::minisign::KeyPair key_ = fixtures::minisign::KeyPair::Generate();
  std::unique_ptr<fixtures::SoundServer> sound_;
  std::unique_ptr<PrivateKeyring> keyring_;
};

TEST_F(Purge, TheReadmeStepsLeaveNothingOfQuillonInTheHome) {
  ASSERT_TRUE(fs::exists("/usr/bin/secret-tool")) << "scripts/setup installs libsecret-tools";
  auto steps = removal_steps(README_PATH);
  ASSERT_TRUE(steps) << steps.error().Text();
  prepare();
  keyring_ = std::make_unique<PrivateKeyring>(session_->bus());
  ASSERT_TRUE(keyring_->start_keyring());
  ASSERT_TRUE(eventually([&] { return session_->bus_has("org.freedesktop.secrets"); }, 20s));
  auto tray = BusStandIn::Start(test_bin("desktop-status-watcher"), env());
  ASSERT_TRUE(tray) << tray.error().Text();
  auto notifications = BusStandIn::Start(test_bin("desktop-notification-server"), env());
  ASSERT_TRUE(notifications) << notifications.error().Text();
  start_shell();

  // A short recording, transcribed.
  ASSERT_TRUE(menu_shows(**tray, "Start recording — English", 60s));
  ASSERT_TRUE(click_entry(**tray, "Start recording — English"));
  ASSERT_TRUE(menu_shows(**tray, "Stop recording", 30s));
  ASSERT_TRUE(eventually(
      [&] {
        auto label = (*tray)->ask("label", "label");
        // Two seconds or more (a busy machine may show "00:02" only between two looks).
        const Value* v = label ? label->FindExact("value") : nullptr;
        if (v == nullptr || !v->IsString()) return false;
        const std::string& t = v->Str();
        return t.size() == 5 && t[2] == ':' && std::isdigit(static_cast<unsigned char>(t[0])) &&
               std::isdigit(static_cast<unsigned char>(t[4])) && t >= "00:02";
      },
      15s));
  ASSERT_TRUE(click_entry(**tray, "Stop recording"));
  ASSERT_TRUE((*notifications)
                  ->wait(
                      [](const Value& v) {
                        const Value* body = v.IsObject() ? v.FindExact("body") : nullptr;
                        return body != nullptr && body->Str().starts_with("Transcript ready");
                      },
                      0, 180s));

  // Settings, and its switch for opening at login. The box takes a click once the page has read
  // the switch's state (until then it is drawn disabled): a click that came too early changes
  // nothing, and the test clicks again.
  ASSERT_TRUE(click_entry(**tray, "Settings…"));
  auto settings = window("Settings", "600x760");
  ASSERT_TRUE(settings);
  const std::string autostart = home() + "/.config/autostart/" + kPurgeIdentifier + ".desktop";
  for (int i = 0; i < 4 && !fs::exists(autostart); ++i) {
    ASSERT_TRUE(eventually(
        [&] { return drawn_at(settings->x + kLoginBox.first, settings->y + kLoginBox.second); }, 20s));
    auto r = pointer(
        {"click", "Settings", "600x760", std::to_string(kLoginBox.first), std::to_string(kLoginBox.second)});
    ASSERT_TRUE(r && r->Status.Success());
    eventually([&] { return fs::exists(autostart); }, 20s);
  }
  ASSERT_TRUE(fs::exists(autostart)) << "opening at login did not turn on";

  // A provider key, stored as the shell stores it.
  keyring_->use_in_this_process();
  ASSERT_TRUE(host::secret_service_store(kKeyService)->write("anthropic", "sk-ant-purge-test-key"));
  ASSERT_NE(key_items().find("object path"), std::string::npos);

  ASSERT_TRUE(click_entry(**tray, "Quit Quillon"));
  auto quit = shell_->WaitUntil(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(quit) << "Quit did not end the shell";
  EXPECT_EQ(quit->Code, 0);
  shell_.reset();

  // What the person's use left, in the folders the README names.
  const std::string before = listing(home());
  for (const std::string& made :
       {"/.local/share/" + kPurgeIdentifier + "/config.json", "/.local/state/" + kPurgeIdentifier + "/logs",
        "/.cache/" + kPurgeIdentifier, std::string("/Quillon Recordings")}) {
    EXPECT_TRUE(fs::exists(home() + made)) << made << " is missing; the home holds:\n" << before;
  }

  const std::string script = dir_.Write("steps.sh", *steps);
  process::Command c;
  c.Program = "/bin/sh";
  c.Args = {"-e", script};
  c.Dir = home();
  c.Env = {"HOME=" + home(), "PATH=" + desktop_path(), "DBUS_SESSION_BUS_ADDRESS=" + session_->bus()};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120s);
  auto ran = process::Run(ctx, c, {});
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_TRUE(ran->Status.Success()) << "the steps stopped: " << ran->Status.Text() << "\n"
                                     << ran->Stderr.Kept << "\nsteps:\n"
                                     << *steps;

  const auto left = quillon_paths(home());
  EXPECT_TRUE(left.empty()) << "left in the home:\n"
                            << listing(home()) << "the home before the steps:\n"
                            << before;
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_EQ(key_items().find("object path"), std::string::npos) << "a key is left in the keyring";
}

}  // namespace
}  // namespace quillon::testing

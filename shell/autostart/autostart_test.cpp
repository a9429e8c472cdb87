/*
 * Exercises AutostartEntry and the two settings commands against a temporary configuration folder
 * chosen through XDG_CONFIG_HOME. The written entry is checked with outside tools:
 * desktop-file-validate for the file's syntax, and GLib's own loader and launcher for whether a
 * session would really start the program. The LoginItems fixture sets the variable before each
 * test and clears it afterwards, so config_home resolves into the test's folder. Its event log
 * writes logs/shell.log in that folder, and the tests read that file to see what a refused change
 * logged. Refusing is a login item whose set always fails with a given text, which drives each
 * branch of autostart_set's failure logging.
 */
#include "shell/autostart/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/fixtures/tempdir.h"
#include "tests/shell/fake.h"

namespace quillon::autostart {
namespace {

// desktop-file-validate's verdict: its output, empty when the file is valid.
std::string validate(const std::string& path) {
  std::string out;
  // The exit status is added as a last line, so output that is exactly "rc=0\n" means the
  // validator printed nothing and succeeded; any warning text or other code is returned whole.
  FILE* p = ::popen(("desktop-file-validate '" + path + "' 2>&1; echo rc=$?").c_str(), "r");
  if (p == nullptr) return "cannot run desktop-file-validate";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out == "rc=0\n" ? "" : out;
}

// Starts the entry as GLib does (the loader and launcher GNOME's session uses for autostart entries):
// false when GLib drops the entry, else whether the program ran, which it shows by making `marker`.
bool glib_starts(const std::string& entry, const std::string& marker) {
  // A null result means GLib refused the entry while loading it, which is how a '%' in the program
  // path shows up.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return false;
  // A successful launch only means the program was started; whether it ran is seen through the
  // marker file, polled every 10 ms for at most 20 seconds.
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr);
  g_object_unref(info);
  if (!launched) return false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(marker)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class LoginItems : public ::testing::Test {
 protected:
  // The overwrite flag replaces any value inherited from the environment, so entries never reach
  // the real configuration folder.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  std::string entry_path() const { return dir / "config/autostart/com.norvik.quillon.desktop"; }
  std::string log_text() const { return quillon::testing::read_text(dir / "logs/shell.log"); }

  fixtures::TempDir dir;
  // dir is declared before log, and members are built in declaration order, so the folder exists
  // when the log is created inside it.
  std::shared_ptr<eventlog::EventLog> log = eventlog::create(dir / "logs");
};

TEST_F(LoginItems, OnAndOffThroughTheAutostartEntry) {
  // The path holds a double quote, a dollar sign, a backslash, spaces and a non-ASCII letter,
  // which covers each character exec_quote escapes except '%'. The script only touches the marker,
  // so glib_starts can see that it ran.
  const std::string program = dir.Write("Quillon \"Beta\"/$HOME/é/back\\slash/quillon-shell",
                                        "#!/bin/sh\ntouch '" + dir.path() + "/started'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  AutostartEntry item(config_home("/home/nobody"), "com.norvik.quillon", program);
  EXPECT_EQ(item.path(), entry_path());
  EXPECT_EQ(autostart_status(item).Encode(), R"({"state":"off"})");

  auto on = autostart_set(item, *log, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Encode(), R"({"state":"on"})");
  EXPECT_EQ(validate(entry_path()), "");
  const std::string text = quillon::testing::read_text(entry_path());
  // In the file, each '"' and '$' is written as two backslashes followed by the character, and the
  // single backslash is written as four; the C++ literal doubles all of them again.
  EXPECT_NE(text.find("Exec=\"" + dir.path() +
                      "/Quillon \\\\\"Beta\\\\\"/\\\\$HOME/é/back\\\\\\\\slash/quillon-shell\"\n"),
            std::string::npos)
      << text;
  // This goes beyond the syntax check: the Exec value must unescape back to the real path, or GLib
  // would start nothing.
  EXPECT_TRUE(glib_starts(entry_path(), dir / "started"));
  struct stat st {};
  ASSERT_EQ(::stat(entry_path().c_str(), &st), 0);
  // The test requires the entry to be readable by its owner only and the autostart folder, made by
  // MkdirAll with 0700, to be private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "config/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Enabling an entry that is already on returns on straight away without writing the file again.
  EXPECT_EQ(autostart_set(item, *log, true)->Encode(), R"({"state":"on"})");

  EXPECT_EQ(autostart_set(item, *log, false)->Encode(), R"({"state":"off"})");
  EXPECT_FALSE(std::filesystem::exists(entry_path()));
  // Disabling when no entry exists stays off and is not an error.
  EXPECT_EQ(autostart_set(item, *log, false)->Encode(), R"({"state":"off"})");
  // Successful changes log nothing, so the log file stays empty.
  EXPECT_EQ(log_text(), "");
}

TEST_F(LoginItems, AnEntrySwitchedOffInPlaceIsOff) {
  // The entry already holds Hidden=true in its [Desktop Entry] group, which switched_off treats as
  // off even though the file exists.
  dir.Write("config/autostart/com.norvik.quillon.desktop",
            "[Desktop Entry]\nType=Application\nName=Quillon\nExec=/usr/bin/quillon-shell\nHidden=true\n");
  AutostartEntry item(config_home("/home/nobody"), "com.norvik.quillon", "/usr/bin/quillon-shell");
  EXPECT_EQ(item.status(), LoginItemStatus::Off);
  // Enabling writes the whole file afresh from entry_text, so the user's Hidden line does not
  // survive.
  EXPECT_EQ(autostart_set(item, *log, true)->Encode(), R"({"state":"on"})");
  EXPECT_EQ(quillon::testing::read_text(entry_path()).find("Hidden"), std::string::npos);
}

TEST_F(LoginItems, ConfigFolder) {
  EXPECT_EQ(config_home("/home/u"), dir / "config");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  // A relative XDG_CONFIG_HOME is ignored, so the home argument decides.
  EXPECT_EQ(config_home("/home/u"), "/home/u/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config_home("/home/u"), "/home/u/.config");
}

TEST_F(LoginItems, UnavailableBuildsAndLocations) {
  FixedLoginItem dev(LoginItemStatus::Development);
  // The "/" home has no effect here, because SetUp's absolute XDG_CONFIG_HOME is used; the missing
  // program alone makes the status not_in_bundle.
  AutostartEntry unknown(config_home("/"), "com.norvik.quillon", std::nullopt);
  EXPECT_EQ(autostart_status(dev).Encode(), R"({"state":"unavailable","reason":"development"})");
  EXPECT_EQ(autostart_status(unknown).Encode(), R"({"state":"unavailable","reason":"not_in_bundle"})");
  // Paths no launcher would start from an entry: a line break, bytes that are not UTF-8, a '%'.
  for (const std::string& program :
       {std::string("/opt/a\nb/quillon-shell"), dir / "caf\xE9/quillon-shell", dir / "50%/quillon-shell"}) {
    AutostartEntry item(config_home("/"), "com.norvik.quillon", program);
    // Each path is refused by entry_text, so the status never looks for a file.
    EXPECT_EQ(autostart_status(item).Encode(), R"({"state":"unavailable","reason":"not_in_bundle"})")
        << program;
  }
  // Why '%' is refused: GLib drops an entry whose program path holds one, however it is escaped.
  const std::string percent =
      dir.Write("50%/quillon-shell", "#!/bin/sh\ntouch '" + dir.path() + "/started'\n");
  ASSERT_EQ(::chmod(percent.c_str(), 0755), 0);
  // This is the entry the code would write for such a path, with '%' escaped as "%%"; GLib still
  // drops it.
  dir.Write("percent.desktop", "[Desktop Entry]\nType=Application\nName=Quillon\nExec=\"" + dir.path() +
                                   "/50%%/quillon-shell\"\n");
  EXPECT_FALSE(glib_starts(dir / "percent.desktop", dir / "started"));
  // Both items fail before any file is touched, whether enabling or disabling.
  for (LoginItem* item : {static_cast<LoginItem*>(&dev), static_cast<LoginItem*>(&unknown)}) {
    for (bool enable : {true, false}) {
      auto r = autostart_set(*item, *log, enable);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Kind, "login_item");
      EXPECT_EQ(r.error().Message, "Start at login is not available in this build.");
    }
  }
  const auto lines = quillon::testing::read_events(dir / "logs/shell.log");
  // Two items times two directions give four warnings, each with why "unavailable".
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].event, "login_item.failed");
  EXPECT_EQ(lines[0].field("why"), "\"unavailable\"");
  // An empty field means no code was logged, since the error text has no "code " prefix.
  EXPECT_EQ(lines[0].field("code"), "");
  // No refused change creates the autostart folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "config/autostart"));
}

// Answers set with a fixed error text.
class Refusing final : public LoginItem {
 public:
  explicit Refusing(std::string e) : error_(std::move(e)) {}
  LoginItemStatus status() override { return LoginItemStatus::Off; }
  Result<LoginItemStatus> set(bool) override { return Fail(error_); }

 private:
  std::string error_;
};

// The error texts follow set's contract; only a "code " prefix followed by a whole decimal that
// fits in a long long adds a code field.
TEST_F(LoginItems, RefusedChangesAreLoggedWithTheSystemsCode) {
  const std::string generic =
      "Quillon could not change whether it opens at login. Try again from the desktop's startup "
      "applications.";
  struct Case {
    std::string error, why, code;
  } cases[] = {
      {"code 1", "\"system\"", "1"},
      {"code -17", "\"system\"", "-17"},
      {"code x1", "\"system\"", ""},
      {"code 99999999999999999999", "\"system\"", ""},
      {"still off after register", "\"no_effect\"", ""},
  };
  for (const auto& c : cases) {
    Refusing item(c.error);
    auto r = autostart_set(item, *log, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, generic);
    const auto last = quillon::testing::read_events(dir / "logs/shell.log").back();
    EXPECT_EQ(last.field("why"), c.why) << c.error;
    EXPECT_EQ(last.field("code"), c.code) << c.error;
  }

  // A configuration folder that is a file cannot take the entry.
  dir.Write("config", "not a folder");
  AutostartEntry item(config_home("/"), "com.norvik.quillon", "/usr/bin/quillon-shell");
  auto r = autostart_set(item, *log, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, generic);
  EXPECT_NE(quillon::testing::read_events(dir / "logs/shell.log").back().field("code"), "");
}

}  // namespace
}  // namespace quillon::autostart

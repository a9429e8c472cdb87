#include "shell/autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "tests/fixtures/tempdir.h"
#include "tests/shell/fake.h"

namespace quillon::autostart {
namespace {

// desktop-file-validate's verdict: its output, empty when the file is valid.
std::string validate(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("desktop-file-validate '" + path + "' 2>&1; echo rc=$?").c_str(), "r");
  if (p == nullptr) return "cannot run desktop-file-validate";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out == "rc=0\n" ? "" : out;
}

class LoginItems : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  std::string entry_path() const { return dir / "config/autostart/com.norvik.quillon.desktop"; }
  std::string log_text() const { return quillon::testing::read_text(dir / "logs/shell.log"); }

  fixtures::TempDir dir;
  std::shared_ptr<eventlog::EventLog> log = eventlog::create(dir / "logs");
};

TEST_F(LoginItems, OnAndOffThroughTheAutostartEntry) {
  const std::string program = "/opt/Quillon \"Beta\"/$HOME/50%/back\\slash/quillon-shell";
  AutostartEntry item(config_home("/home/nobody"), "com.norvik.quillon", program);
  EXPECT_EQ(item.path(), entry_path());
  EXPECT_EQ(autostart_status(item).Encode(), R"({"state":"off"})");

  auto on = autostart_set(item, *log, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Encode(), R"({"state":"on"})");
  EXPECT_EQ(validate(entry_path()), "");
  const std::string text = quillon::testing::read_text(entry_path());
  EXPECT_NE(
      text.find("Exec=\"/opt/Quillon \\\\\"Beta\\\\\"/\\\\$HOME/50%%/back\\\\\\\\slash/quillon-shell\"\n"),
      std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(entry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "config/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(autostart_set(item, *log, true)->Encode(), R"({"state":"on"})");

  EXPECT_EQ(autostart_set(item, *log, false)->Encode(), R"({"state":"off"})");
  EXPECT_FALSE(std::filesystem::exists(entry_path()));
  EXPECT_EQ(autostart_set(item, *log, false)->Encode(), R"({"state":"off"})");
  EXPECT_EQ(log_text(), "");
}

TEST_F(LoginItems, AnEntrySwitchedOffInPlaceIsOff) {
  dir.Write("config/autostart/com.norvik.quillon.desktop",
            "[Desktop Entry]\nType=Application\nName=Quillon\nExec=/usr/bin/quillon-shell\nHidden=true\n");
  AutostartEntry item(config_home("/home/nobody"), "com.norvik.quillon", "/usr/bin/quillon-shell");
  EXPECT_EQ(item.status(), LoginItemStatus::Off);
  EXPECT_EQ(autostart_set(item, *log, true)->Encode(), R"({"state":"on"})");
  EXPECT_EQ(quillon::testing::read_text(entry_path()).find("Hidden"), std::string::npos);
}

TEST_F(LoginItems, ConfigFolder) {
  EXPECT_EQ(config_home("/home/u"), dir / "config");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(config_home("/home/u"), "/home/u/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config_home("/home/u"), "/home/u/.config");
}

TEST_F(LoginItems, UnavailableBuildsAndLocations) {
  FixedLoginItem dev(LoginItemStatus::Development);
  AutostartEntry unknown(config_home("/"), "com.norvik.quillon", std::nullopt);
  AutostartEntry newline(config_home("/"), "com.norvik.quillon", "/opt/a\nb/quillon-shell");
  EXPECT_EQ(autostart_status(dev).Encode(), R"({"state":"unavailable","reason":"development"})");
  EXPECT_EQ(autostart_status(unknown).Encode(), R"({"state":"unavailable","reason":"not_in_bundle"})");
  EXPECT_EQ(autostart_status(newline).Encode(), R"({"state":"unavailable","reason":"not_in_bundle"})");
  for (LoginItem* item : {static_cast<LoginItem*>(&dev), static_cast<LoginItem*>(&unknown)}) {
    for (bool enable : {true, false}) {
      auto r = autostart_set(*item, *log, enable);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Kind, "login_item");
      EXPECT_EQ(r.error().Message, "Start at login is not available in this build.");
    }
  }
  const auto lines = quillon::testing::read_events(dir / "logs/shell.log");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].event, "login_item.failed");
  EXPECT_EQ(lines[0].field("why"), "\"unavailable\"");
  EXPECT_EQ(lines[0].field("code"), "");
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

TEST_F(LoginItems, RefusedChangesAreLoggedWithTheSystemsCode) {
  const std::string generic =
      "Quillon could not change the login item. Try again from the desktop's startup applications.";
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

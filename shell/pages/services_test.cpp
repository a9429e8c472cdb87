#include "shell/pages/services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fixtures/tempdir.h"
#include "tests/shell/fake.h"

namespace quillon::pages {
namespace {

using namespace std::chrono_literals;

// Stand-ins for the desktops' settings programs in a folder of their own: each notes its name and
// arguments in "ran", then ends with the status it was made with.
class SettingsPrograms {
 public:
  std::string bin() const { return dir_ / "bin"; }
  void add(const std::string& name, int status) {
    const std::string path = dir_.Write("bin/" + name, "#!/bin/sh\necho \"${0##*/} $*\" >> '" + ran_path() +
                                                           "'\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> ran() const {
    return quillon::testing::lines_of(quillon::testing::read_text(ran_path()));
  }
  std::string ran_path() const { return dir_ / "ran"; }

 private:
  fixtures::TempDir dir_{"quillon-settings"};
};

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};
// Long enough that a stand-in's failure is always seen however busy the machine; a stand-in that
// succeeds ends at once, so no case waits for it.
constexpr auto kWatch = 60s;

TEST(SoundSettings, TheDesktopsOwnComeFirstThenAnyOtherFound) {
  // Each desktop with its own program present, missing, or ending with an error; another desktop's
  // program is always there to fall back on.
  struct Desktop {
    std::string current;  // $XDG_CURRENT_DESKTOP
    std::string own;      // its program as it runs
    std::string other;    // the program found when its own does not open
  } desktops[] = {
      {"GNOME", "gnome-control-center sound", "pavucontrol "},
      {"ubuntu:GNOME", "gnome-control-center sound", "pavucontrol "},
      {"KDE", "kcmshell5 kcm_pulseaudio", "pavucontrol "},
      {"XFCE", "pavucontrol ", "gnome-control-center sound"},
      {"MATE", "mate-volume-control ", "pavucontrol "},
      {"X-Cinnamon", "cinnamon-settings sound", "pavucontrol "},
      {"Budgie:GNOME", "budgie-control-center sound", "gnome-control-center sound"},
      {"LXQt", "pavucontrol-qt ", "pavucontrol "},
      {"xfce", "pavucontrol ", "gnome-control-center sound"},
  };
  enum class Own { Present, Missing, Fails };
  for (const Desktop& d : desktops) {
    for (Own own : {Own::Present, Own::Missing, Own::Fails}) {
      SCOPED_TRACE(d.current + " " + std::to_string(static_cast<int>(own)));
      SettingsPrograms programs;
      const std::string own_name = d.own.substr(0, d.own.find(' '));
      const std::string other_name = d.other.substr(0, d.other.find(' '));
      programs.add(other_name, 0);
      if (own == Own::Present) programs.add(own_name, 0);
      if (own == Own::Fails) programs.add(own_name, 3);

      const SettingsOutcome out =
          open_sound_settings(default_settings_tools(programs.bin()), d.current, kEnv, kWatch);
      EXPECT_TRUE(out.opened);
      EXPECT_EQ(out.desktop, d.current);
      // What ran, in order, says which came first; what was tried says why the next one ran.
      auto outcome_of = [&](const std::string& name) {
        for (const SettingsOutcome::Try& t : out.tried) {
          if (t.program == programs.bin() + "/" + name) return t.outcome;
        }
        return std::string("not tried");
      };
      switch (own) {
        case Own::Present:
          EXPECT_EQ(programs.ran(), std::vector<std::string>{d.own});
          EXPECT_EQ(outcome_of(own_name), "opened");
          EXPECT_EQ(outcome_of(other_name), "not tried");
          break;
        case Own::Missing:
          EXPECT_EQ(programs.ran(), std::vector<std::string>{d.other});
          EXPECT_EQ(outcome_of(own_name), "missing");
          EXPECT_EQ(outcome_of(other_name), "opened");
          break;
        case Own::Fails:
          EXPECT_EQ(programs.ran(), (std::vector<std::string>{d.own, d.other}));
          EXPECT_EQ(outcome_of(own_name), "exit status 3");
          EXPECT_EQ(outcome_of(other_name), "opened");
          break;
      }
    }
  }
}

TEST(SoundSettings, NothingOpensWhenEveryProgramIsMissingOrFails) {
  SettingsPrograms programs;
  programs.add("gnome-control-center", 1);
  programs.add("pavucontrol", 2);
  // A file that cannot be run counts as missing.
  programs.add("mate-volume-control", 0);
  ::chmod((programs.bin() + "/mate-volume-control").c_str(), 0644);

  const SettingsOutcome out = open_sound_settings(default_settings_tools(programs.bin()), "", kEnv, kWatch);
  EXPECT_FALSE(out.opened);
  EXPECT_EQ(programs.ran(), (std::vector<std::string>{"pavucontrol ", "gnome-control-center sound"}));
  const std::string b = programs.bin() + "/";
  EXPECT_EQ(out.text(), b + "pavucontrol: exit status 2, " + b + "pavucontrol-qt: missing, " + b +
                            "gnome-control-center: exit status 1, " + b + "budgie-control-center: missing, " +
                            b + "kcmshell6: missing, " + b + "kcmshell5: missing, " + b +
                            "systemsettings: missing, " + b + "mate-volume-control: missing, " + b +
                            "cinnamon-settings: missing");
  EXPECT_FALSE(open_sound_settings({}, "GNOME", kEnv, kWatch).opened);
}

TEST(SoundSettings, AProgramStillRunningHasOpenedAndIsLeftRunning) {
  fixtures::TempDir dir("quillon-settings");
  const std::string fifo = dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string path = dir.Write(
      "bin/pavucontrol", "#!/bin/sh\nread line < '" + fifo + "'\necho \"$line\" > '" + (dir / "ran") + "'\n");
  ::chmod(path.c_str(), 0755);

  // It waits for the test, so it is running when the watch ends whatever the watch's length.
  const SettingsOutcome out = open_sound_settings(default_settings_tools(dir / "bin"), "XFCE", kEnv, 50ms);
  EXPECT_TRUE(out.opened);
  // Had it been stopped, nobody would read the line and this would never succeed.
  EXPECT_TRUE(quillon::testing::eventually([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string_view line = "closed by the person\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written;
  }));
  EXPECT_TRUE(quillon::testing::eventually(
      [&] { return quillon::testing::read_text(dir / "ran") == "closed by the person\n"; }));
}

TEST(SoundSettings, DesktopNamesOrderTheTools) {
  const std::vector<SettingsTool> tools = {
      {{"A"}, "/a", {}}, {{"B", "Bee"}, "/b", {}}, {{"C"}, "/c", {}}, {{}, "/any", {}}};
  auto order = [&](std::string_view current) {
    std::vector<std::string> out;
    for (const SettingsTool& t : settings_tools_for(current, tools)) out.push_back(t.program);
    return out;
  };
  EXPECT_EQ(order(""), (std::vector<std::string>{"/a", "/b", "/c", "/any"}));
  EXPECT_EQ(order("C:bee"), (std::vector<std::string>{"/c", "/b", "/a", "/any"}));
  EXPECT_EQ(order("::Unknown:c:C"), (std::vector<std::string>{"/c", "/a", "/b", "/any"}));
}

}  // namespace
}  // namespace quillon::pages

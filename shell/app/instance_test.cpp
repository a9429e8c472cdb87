/*
 * Unit tests for the earlier-product guard and the relaunch. They build XML and binary property
 * lists in memory, and bundle folders whose executable is a copy of /bin/sleep. A fake /proc tree
 * lets find_running_copies run against chosen pids, parents and executable links, and further
 * tests start real processes and a real relaunch. The last test checks that Host::relaunch ends
 * the process with status zero whether or not the executable exists.
 */
#include "shell/app/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process/process.h"
#include "shell/app/shell_host.h"
#include "shell/host/headless/headless.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wraps `dict_body` in the XML header and a single top-level dict, so every key given here sits at
// the top level unless the body nests its own dict.
std::string xml_plist(const std::string& dict_body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>)" +
         dict_body + "</dict>\n</plist>\n";
}

// {"CFBundleIdentifier": id} in the binary form, with one-byte offsets and references.
std::string binary_plist(const std::string& key, const std::string& id) {
  // The offsets are written as single bytes, so the whole list must stay under 256 bytes for the
  // table to be right.
  std::string b = "bplist00";
  std::vector<std::size_t> offsets;
  offsets.push_back(b.size());
  b += "\xD1\x01\x02";  // a dictionary of one: key object 1, value object 2
  for (const std::string& s : {key, id}) {
    offsets.push_back(b.size());
    // Short strings carry their length in the marker byte itself; longer ones, such as the
    // 18-character "CFBundleIdentifier", get a separate one-byte length.
    if (s.size() < 15) {
      b += static_cast<char>(0x50 | s.size());
    } else {
      b += "\x5F\x10";
      b += static_cast<char>(s.size());
    }
    b += s;
  }
  // The offset table starts right after the three objects, and its position goes into the
  // trailer's last byte below.
  const std::size_t table = b.size();
  for (std::size_t o : offsets) b += static_cast<char>(o);
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 3;  // objects
  trailer[23] = 0;  // top object
  trailer[31] = static_cast<char>(table);
  return b + trailer;
}

TEST(BundleIdentifier, ReadsTheTopLevelKeyOfBothForms) {
  const std::string earlier(kEarlierBundleId);
  struct Case {
    std::string plist;
    std::optional<std::string> want;
  };
  // A wrong value type, a missing key, unterminated XML, empty input, another key in binary form
  // and a binary list cut to 30 bytes must all give no identifier rather than a partial one.
  const Case cases[] = {
      {xml_plist("<key>CFBundleName</key><string>Brindle</string>\n<key>CFBundleIdentifier</key><string>" +
                 earlier + "</string>"),
       earlier},
      // Only the top level counts; a nested dictionary's key and a comment do not.
      {xml_plist("<key>Sub</key><dict><key>CFBundleIdentifier</key><string>x.nested</string></dict>"
                 "<!-- <key>CFBundleIdentifier</key><string>x.comment</string> -->"
                 "<key>Flag</key><true/><key>CFBundleIdentifier</key><string>a&amp;b</string>"),
       "a&b"},
      {xml_plist("<key>CFBundleIdentifier</key><integer>3</integer>"), std::nullopt},
      {xml_plist("<key>Other</key><string>x</string>"), std::nullopt},
      {"<plist><dict><key>CFBundleIdentifier</key><string>broken", std::nullopt},
      {"", std::nullopt},
      {binary_plist("CFBundleIdentifier", earlier), earlier},
      {binary_plist("CFBundleName", earlier), std::nullopt},
      {binary_plist("CFBundleIdentifier", earlier).substr(0, 30), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_identifier(c.plist), c.want) << c.plist;
}

// The second case picks the inner bundle because the search walks up from the executable and stops
// at the first ".app" folder.
TEST(BundleOf, IsTheNearestAppFolder) {
  EXPECT_EQ(bundle_of("/Applications/Brindle.app/Contents/MacOS/Brindle"),
            std::optional<std::string>("/Applications/Brindle.app"));
  EXPECT_EQ(bundle_of("/x/Outer.app/Inner.app/Contents/MacOS/b"),
            std::optional<std::string>("/x/Outer.app/Inner.app"));
  EXPECT_EQ(bundle_of("/usr/bin/quillon-shell"), std::nullopt);
  EXPECT_EQ(bundle_of("/opt/Brindle.app"), std::nullopt);  // the executable itself is no ancestor
}

// A bundle folder with an executable copied from /bin/sleep and an Info.plist naming `id`.
std::string make_bundle(const fs::path& where, const std::string& id) {
  // /bin/sleep is copied so that a test can start the bundle's executable with "30" and have it
  // stay alive.
  fs::create_directories(where / "Contents/MacOS");
  std::ofstream(where / "Contents/Info.plist")
      << xml_plist("<key>CFBundleIdentifier</key><string>" + id + "</string>");
  const fs::path exe = where / "Contents/MacOS/Brindle";
  fs::copy_file("/bin/sleep", exe);
  return exe.string();
}

// A /proc of our own: each process a folder with its exe link and stat line.
struct FakeProc {
  fixtures::TempDir dir;
  void add(int pid, const std::string& exe, int parent) {
    const fs::path p = fs::path(dir.path()) / "proc" / std::to_string(pid);
    fs::create_directories(p);
    fs::create_symlink(exe, p / "exe");
    // The name field "(a) b)" holds ") ", so the parent is read correctly only by a parser that
    // looks after the last closing parenthesis.
    std::ofstream(p / "stat") << pid << " (a) b) S " << parent << " 1 1 0\n";
  }
  std::string proc() const { return dir.path() + "/proc"; }
};

TEST(FindRunningCopies, LooksAtEveryProcessOfTheUserExceptTheShellsOwn) {
  fixtures::TempDir apps;
  const std::string earlier =
      make_bundle(fs::path(apps.path()) / "Some where/Brindle.app", std::string(kEarlierBundleId));
  const std::string other = make_bundle(fs::path(apps.path()) / "Other.app", "com.example.other");
  const std::string loose = apps.path() + "/Brindle";
  fs::copy_file("/bin/sleep", loose);

  struct Case {
    std::vector<std::tuple<int, std::string, int>> procs;
    bool want;
  };
  // Pid 500 plays the shell, so both a process with that pid and a child whose parent is 500 are
  // skipped. A loose executable outside any ".app" folder, or a bundle without Info.plist, never
  // matches.
  const Case cases[] = {
      {{{10, other, 1}, {11, loose, 1}}, false},
      {{{10, other, 1}, {12, earlier, 1}}, true},
      {{{500, earlier, 1}}, false},                                          // the shell itself
      {{{12, earlier, 500}}, false},                                         // one of its own children
      {{{13, apps.path() + "/Bare.app/Contents/MacOS/Brindle", 1}}, false},  // no Info.plist
  };
  for (const Case& c : cases) {
    FakeProc proc;
    for (const auto& [pid, exe, parent] : c.procs) proc.add(pid, exe, parent);
    EXPECT_EQ(find_running_copies({proc.proc(), 500, static_cast<uid_t>(-1)}), c.want);
  }
  // A /proc folder that does not exist gives false rather than an error.
  EXPECT_FALSE(find_running_copies({apps.path() + "/no-proc", 500, static_cast<uid_t>(-1)}));
}

TEST(FindRunningCopies, FindsARealProcessButNotItsOwnChild) {
  fixtures::TempDir apps;
  const std::string exe =
      make_bundle(fs::path(apps.path()) / "Moved/Brindle.app", std::string(kEarlierBundleId));
  process::Command own;
  own.Program = exe;
  own.Args = {"30"};
  // This process starts the bundle directly, so the default scan sees it as the shell's own child
  // and must not report it.
  auto child = process::Start(own);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_FALSE(find_running_copies({}));

  // Started through a shell that leaves at once: no longer ours.
  process::Command detached;
  detached.Program = "/bin/sh";
  // The path is passed as "$1" so the shell treats it as data. "&" backgrounds the copy and "echo
  // $!" prints its pid; once sh exits, that copy's parent is no longer this process.
  detached.Args = {"-c", "\"$1\" 30 >/dev/null 2>&1 & echo $!", "sh", exe};
  auto r = process::Run(Context::Background(), detached, {});
  ASSERT_TRUE(r);
  const pid_t pid = std::stoi(r->Stdout.Kept);
  bool found = false;
  // The scan is polled up to 100 times, 20 ms apart, which is about two seconds for the detached
  // copy to appear.
  for (int i = 0; i < 100 && !found; ++i) {
    found = find_running_copies({});
    if (!found) std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(found);
  (*child)->Terminate(0s);
}

TEST(Relaunch, StartsTheExecutableAgainAsAnArgument) {
  fixtures::TempDir dir;
  // Quotes, spaces and a dollar in the path must reach the shell as data.
  const fs::path folder = fs::path(dir.path()) / "it's a \"$HOME\" `x`";
  fs::create_directories(folder);
  const fs::path exe = folder / "quillon-shell";
  const std::string marker = dir.path() + "/relaunched";
  // The script writes "$0 $#", so "path 0" proves that the path arrived intact and no extra
  // argument was added.
  std::ofstream(exe) << "#!/bin/sh\necho \"$0 $#\" > '" << marker << "'\n";
  fs::permissions(exe, fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  relaunch(exe.string());
  std::string text;
  // Polls up to 300 times 20 ms, about six seconds, for the marker to appear.
  for (int i = 0; i < 300 && text.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(marker);
    std::getline(in, text);
  }
  EXPECT_EQ(text, exe.string() + " 0");
  // At least 900 ms must pass, which shows the one-second delay before the start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  relaunch("");  // nothing to start: nothing happens
}

TEST(RelaunchDeathTest, ExitsWithStatusZeroEvenWithoutAnExecutable) {
  // Each death test runs in a fresh process, so the exit status is that of Host::relaunch alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fixtures::TempDir dir;
  auto run = [&dir](const std::string& exe) {
    auto desktop = *host::headless::HeadlessDesktop::Create("");  // its loop never runs
    auto services = std::make_shared<pages::PageHost>();
    app::Host host(*desktop, eventlog::create(dir.path() + "/logs"), services,
                   app::HostParts{nullptr, nullptr, exe});
    host.relaunch();
  };
  // The death test's process starts the executable again before it exits; that part is the
  // relaunch test's.
  EXPECT_EXIT(run(""), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(dir.path() + "/quillon-shell"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon::app

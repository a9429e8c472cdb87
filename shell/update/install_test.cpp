#include "shell/update/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/update/update_testutil.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::update {
namespace {

namespace fs = std::filesystem;
using testutil::InstallTree;
using testutil::Slurp;
using testutil::Tar;
using testutil::TarEntry;

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ExtractTest, UnpacksFoldersFilesAndInnerLinksWithSaneModes) {
  fixtures::TempDir dir;
  auto entries = InstallTree("new");
  entries.push_back({"lib/quillon/setuid-tool", "x", 04755});
  entries.push_back({"lib/quillon/world-writable", "w", 0666});
  entries.push_back({"lib/libcapture.so", "", 0777, 'l', "quillon/libbrindle_capture.so"});
  entries.push_back({"./share/doc/readme", "hello", 0644});  // folders on the way are made
  for (bool gzip : {true, false}) {
    fixtures::TempDir out;
    auto st = extract_tree(Tar(entries, gzip), out.path());
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Slurp(out / "bin/quillon-shell"), "shell new");
    EXPECT_EQ(Mode(out / "bin/quillon-shell"), 0755u);
    EXPECT_EQ(Mode(out / "lib/quillon/libbrindle_capture.so"), 0644u);
    EXPECT_EQ(Mode(out / "lib/quillon/setuid-tool"), 0755u);
    EXPECT_EQ(Mode(out / "lib/quillon/world-writable"), 0644u);
    EXPECT_EQ(Mode(out / "lib"), 0755u);
    EXPECT_EQ(fs::read_symlink(out / "lib/libcapture.so"), "quillon/libbrindle_capture.so");
    EXPECT_EQ(Slurp(out / "share/doc/readme"), "hello");
  }
}

TEST(ExtractTest, RefusesWhatCouldLeaveTheTreeOrSurprise) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    ExtractLimits limits{};
  };
  const std::vector<Case> cases = {
      {"absolute name", {{"/etc/passwd", "x"}}},
      {"climbing name", {{"../outside", "x"}}},
      {"climbing inside a name", {{"bin/../../outside", "x"}}},
      {"absolute link", {{"bin", "", 0755, 'd'}, {"bin/sh", "", 0777, 'l', "/bin/sh"}}},
      {"link that climbs out", {{"bin", "", 0755, 'd'}, {"bin/up", "", 0777, 'l', "../../etc"}}},
      // Each link stays inside by its names, the chain does not: top is the tree, esc its parent.
      {"chain of links that climbs out",
       {{"d1/d2/d3/d4", "", 0755, 'd'},
        {"d1/d2/d3/d4/top", "", 0777, 'l', "../../../.."},
        {"esc", "", 0777, 'l', "d1/d2/d3/d4/top/../OUTSIDE"}}},
      {"link that climbs and comes back", {{"lib", "", 0755, 'd'}, {"lib/x", "", 0777, 'l', "../lib/y"}}},
      {"file written through a link",
       {{"lnk", "", 0777, 'l', "bin"}, {"bin", "", 0755, 'd'}, {"lnk/evil", "x"}}},
      {"hard link", {{"a", "x"}, {"b", "", 0644, 'h', "a"}}},
      {"fifo", {{"pipe", "", 0644, 'p'}}},
      {"the same file twice", {{"a", "x"}, {"a", "y"}}},
      {"a folder over a file", {{"a", "x"}, {"a", "", 0755, 'd'}}},
      {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ExtractLimits{2, 1 << 20, 1 << 20}},
      {"a file too large", {{"a", std::string(100, 'x')}}, ExtractLimits{10, 99, 1 << 20}},
      {"too much in all",
       {{"a", std::string(60, 'x')}, {"b", std::string(60, 'x')}},
       ExtractLimits{10, 100, 100}},
  };
  for (const Case& c : cases) {
    fixtures::TempDir parent;
    fs::create_directory(parent / "tree");
    auto st = extract_tree(Tar(c.entries), parent / "tree", c.limits);
    EXPECT_FALSE(st) << c.name;
    // Nothing was ever written outside the tree.
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(parent.path())) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>{"tree"}) << c.name;
  }
  fixtures::TempDir out;
  EXPECT_FALSE(extract_tree("this is not an archive at all", out.path()));
}

// A file announced larger than the limits is refused on its header: nothing of it is written.
TEST(ExtractTest, AnOversizedFileIsRefusedBeforeAByteIsWritten) {
  const ExtractLimits limits{10, 100 << 10, 150 << 10};
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string refused;
  } cases[] = {
      {"one file", {{"big", std::string(300 << 10, 'x')}}, "big"},
      {"the sum", {{"a", std::string(90 << 10, 'x')}, {"b", std::string(90 << 10, 'x')}}, "b"},
  };
  for (const Case& c : cases) {
    fixtures::TempDir out;
    EXPECT_FALSE(extract_tree(Tar(c.entries, false), out.path(), limits)) << c.name;
    EXPECT_FALSE(fs::exists(out / c.refused)) << c.name;
  }
}

class InstallTreeTest : public ::testing::Test {
 protected:
  InstallTreeTest() : root_(dir_ / "quillon") {
    dir_.Write("quillon/bin/quillon-shell", "shell old");
    dir_.Write("quillon/lib/quillon/libbrindle_capture.so", "library old");
    dir_.Write("neighbour/keep", "mine");
  }
  std::vector<std::string> Beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fixtures::TempDir dir_;
  std::string root_;
};

TEST_F(InstallTreeTest, SwapsAndKeepsTheOldTreeUntilTheNextStart) {
  auto st = install_tree(root_, Tar(InstallTree("new")));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell new");
  EXPECT_EQ(Slurp(root_ + "/lib/quillon/libbrindle_capture.so"), "library new");
  EXPECT_EQ(previous_tree_path(root_), dir_ / ".quillon.previous");
  EXPECT_EQ(Slurp(previous_tree_path(root_) + "/bin/quillon-shell"), "shell old");
  EXPECT_EQ(Beside(), (std::vector<std::string>{".quillon.previous", "neighbour", "quillon"}));

  // A second install before any start replaces the kept tree.
  ASSERT_TRUE(install_tree(root_, Tar(InstallTree("newer"))));
  EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell newer");
  EXPECT_EQ(Slurp(previous_tree_path(root_) + "/bin/quillon-shell"), "shell new");

  // The start-up clean-up takes the old tree and a cut-short unpacking, nothing else.
  dir_.Write(".quillon.update-AbC123/bin/x", "left");
  dir_.Write(".quillon.update-notmine", "other");
  remove_previous_install(root_);
  EXPECT_EQ(Beside(), (std::vector<std::string>{".quillon.update-notmine", "neighbour", "quillon"}));
  EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell newer");
}

TEST_F(InstallTreeTest, AFailedInstallLeavesEverythingAsItWas) {
  const std::vector<std::string> before = Beside();
  // No shell in the archive; an archive that breaks a rule half-way.
  auto no_shell = Tar({{"bin", "", 0755, 'd'}, {"bin/quillon-engine", "engine"}});
  auto bad_half_way = InstallTree("new");
  bad_half_way.push_back({"../escape", "x"});
  // A shell found only by following a link: bin itself is one.
  auto bin_link =
      Tar({{"real", "", 0755, 'd'}, {"real/quillon-shell", "shell", 0755}, {"bin", "", 0777, 'l', "real"}});
  for (const std::string& archive : {no_shell, Tar(bad_half_way), bin_link, std::string("garbage")}) {
    EXPECT_FALSE(install_tree(root_, archive));
    EXPECT_EQ(Beside(), before);
    EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell old");
  }
  // A tree the check refuses is never swapped in.
  std::string checked;
  auto refuse = [&](const std::string& tree) -> Status {
    checked = Slurp(tree + "/bin/quillon-shell");
    return Fail(Error("not for this machine"));
  };
  EXPECT_FALSE(install_tree(root_, Tar(InstallTree("new")), {}, refuse));
  EXPECT_EQ(checked, "shell new");
  EXPECT_EQ(Beside(), before);
  EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell old");
  // Only a tree of this program is ever swapped out.
  fs::remove(root_ + "/bin/quillon-shell");
  EXPECT_FALSE(install_tree(root_, Tar(InstallTree("new"))));
  EXPECT_FALSE(fs::exists(root_ + "/bin/quillon-shell"));
}

// The tree's parent may be writable by others (a shared folder): someone there who swaps a folder
// of the clean-up's for a link to the user's files while it runs gets nothing of the user's
// deleted, and a folder of theirs under one of the clean-up's names is left alone.
TEST_F(InstallTreeTest, TheStartUpCleanUpFollowsNoSwappedLinkAndTakesOnlyTheUsersFolders) {
  constexpr int kFiles = 16;
  for (int i = 0; i < kFiles; ++i) dir_.Write("victim/f" + std::to_string(i), "mine");
  const std::string bait = dir_ / "bait";
  const std::string previous = previous_tree_path(root_);
  const std::string staging = dir_ / ".quillon.update-Zz9999";
  int rounds_removed = 0;
  for (int round = 0; round < 200; ++round) {
    for (const std::string& name : {previous, staging, bait}) fs::remove_all(name);
    fs::create_directory_symlink(dir_ / "victim", bait);
    // The user's own leftovers, with the names the link's target holds too.
    for (const std::string& dir : {previous, staging}) {
      for (int i = 0; i < kFiles; ++i)
        dir_.Write(fs::path(dir).filename().string() + "/f" + std::to_string(i), "old");
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        (void)renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, bait.c_str(), RENAME_EXCHANGE);
        (void)renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bait.c_str(), RENAME_EXCHANGE);
      }
    });
    remove_previous_install(root_);
    stop = true;
    swapper.join();
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "victim")) left += e.is_regular_file() ? 1 : 0;
    ASSERT_EQ(left, static_cast<std::size_t>(kFiles)) << "the clean-up followed a link in round " << round;
    std::size_t folders = 0;
    for (const std::string& name : {previous, staging, bait})
      folders += fs::is_directory(fs::symlink_status(name));
    if (folders < 2) ++rounds_removed;
  }
  // The clean-up still did its work whenever it met a folder.
  EXPECT_GT(rounds_removed, 0);
  EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell old");

  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  fs::remove_all(previous);
  dir_.Write(".quillon.previous/theirs", "theirs");
  ASSERT_EQ(chown(previous.c_str(), 65534, 65534), 0);
  remove_previous_install(root_);
  EXPECT_EQ(Slurp(previous + "/theirs"), "theirs");
}

TEST(FolderAccessTest, OthersCanRenameWhereTheyMayWriteWithoutTheStickyBitOrOwnTheFolder) {
  constexpr uid_t kUser = 1000, kOther = 1001;
  struct Case {
    std::string name;
    FolderAccess folder;
    bool open;
  } cases[] = {
      {"the user's own, 0755", {kUser, 0755}, false},
      {"root's, 0755 (/opt)", {0, 0755}, false},
      {"root's, everyone writes, sticky (/tmp)", {0, 01777}, false},
      {"the user's own, everyone writes, sticky", {kUser, 01777}, false},
      {"the user's own, everyone writes", {kUser, 0777}, true},
      {"root's, everyone writes", {0, 0777}, true},
      {"another user's, 0755", {kOther, 0755}, true},
      {"another user's, sticky", {kOther, 01777}, true},
      {"the user's private group writes", {kUser, 0775, false, true}, false},
      {"a group of several writes", {kUser, 0775, false, false}, true},
      {"an access list behind the group bits", {kUser, 0775, true, true}, true},
      {"a group that may not write, with an access list", {kUser, 0755, true, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(others_can_rename_in(c.folder, kUser), c.open) << c.name;
}

// In a folder shared with others (sticky), another user made the name the old tree is kept under:
// the install goes ahead, the old tree keeps a name of the user's own, and the start-up clean-up
// takes it and leaves theirs.
TEST_F(InstallTreeTest, ANameAnotherUserOwnsBesideTheTreeDoesNotBlockTheInstall) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  const std::string previous = previous_tree_path(root_);
  dir_.Write(".quillon.previous/theirs", "theirs");
  ASSERT_EQ(chown(previous.c_str(), 65534, 65534), 0);
  auto st = install_tree(root_, Tar(InstallTree("new")));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell new");
  EXPECT_EQ(Slurp(previous + "/theirs"), "theirs");
  std::vector<std::string> names = Beside();
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], ".quillon.previous");
  EXPECT_TRUE(names[1].starts_with(".quillon.update-")) << names[1];
  EXPECT_EQ(Slurp(dir_ / names[1] + "/bin/quillon-shell"), "shell old");

  const CleanUp found = remove_previous_install(root_);
  EXPECT_FALSE(found.rolled_back);
  EXPECT_FALSE(found.shared_folder);
  EXPECT_EQ(Beside(), (std::vector<std::string>{".quillon.previous", "neighbour", "quillon"}));
  EXPECT_EQ(Slurp(previous + "/theirs"), "theirs");
}

// Where others may write without the sticky bit, they can rename the user's folders to the names
// an update uses: nothing is installed there, and nothing of those names is removed at start-up.
// With the sticky bit, both go ahead.
TEST_F(InstallTreeTest, AFolderOthersCanRenameInIsNeitherInstalledIntoNorCleanedUp) {
  dir_.Write(".quillon.previous/notes", "mine");
  const std::vector<std::string> before = Beside();
  fs::permissions(dir_.path(), fs::perms::all);
  auto st = install_tree(root_, Tar(InstallTree("new")));
  ASSERT_FALSE(st);
  const UpdateError* e = As<UpdateError>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Text();
  EXPECT_EQ(e->Kind, KindSharedFolder);
  EXPECT_EQ(e->Path, dir_.path());
  EXPECT_EQ(Beside(), before);
  EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell old");
  EXPECT_TRUE(remove_previous_install(root_).shared_folder);
  EXPECT_EQ(Slurp(dir_ / ".quillon.previous/notes"), "mine");

  fs::permissions(dir_.path(), fs::perms::all | fs::perms::sticky_bit);
  ASSERT_TRUE(install_tree(root_, Tar(InstallTree("new"))));
  EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell new");
  EXPECT_FALSE(remove_previous_install(root_).shared_folder);
  EXPECT_EQ(Beside(), (std::vector<std::string>{"neighbour", "quillon"}));
}

// The folder's group may write in it: that is the user's alone when the group is the user's private
// group (root's "root" here), and anyone's in the group otherwise ("users").
TEST_F(InstallTreeTest, AFolderItsGroupMayWriteInIsTheUsersOnlyWithTheUsersPrivateGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the folder another group needs root";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                   fs::perms::others_exec);
  ASSERT_EQ(chown(dir_.path().c_str(), 0, 100), 0);
  auto refused = install_tree(root_, Tar(InstallTree("new")));
  ASSERT_FALSE(refused);
  ASSERT_NE(As<UpdateError>(refused.error()), nullptr);
  EXPECT_EQ(As<UpdateError>(refused.error())->Kind, KindSharedFolder);
  ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
  auto st = install_tree(root_, Tar(InstallTree("new")));
  EXPECT_TRUE(st) << st.error().Text();
}

// What a watcher leaves when it is stopped mid-watch (the old tree set aside by an earlier version
// as .<name>.rollback) or after it put the old tree back (the failed tree, marked): the next start
// removes both, and tells of the rollback once.
TEST_F(InstallTreeTest, TheStartUpCleanUpResolvesWhatAWatcherLeft) {
  dir_.Write(".quillon.rollback/bin/quillon-shell", "shell older");
  dir_.Write(".quillon.previous/bin/quillon-shell", "shell failed");
  dir_.Write(".quillon.previous/.rolled-back", "");
  const CleanUp found = remove_previous_install(root_);
  EXPECT_TRUE(found.rolled_back);
  EXPECT_EQ(Beside(), (std::vector<std::string>{"neighbour", "quillon"}));
  EXPECT_FALSE(remove_previous_install(root_).rolled_back);

  // An earlier version's watcher still waiting: its empty stand-in goes, which is its sign that the
  // new shell started, and the old tree it set aside stays for it to rename back; the start after
  // removes that.
  dir_.Write(".quillon.rollback/bin/quillon-shell", "shell older");
  fs::create_directory(dir_ / ".quillon.previous");
  EXPECT_FALSE(remove_previous_install(root_).rolled_back);
  EXPECT_EQ(Beside(), (std::vector<std::string>{".quillon.rollback", "neighbour", "quillon"}));
  EXPECT_EQ(Slurp(dir_ / ".quillon.rollback/bin/quillon-shell"), "shell older");
  remove_previous_install(root_);
  EXPECT_EQ(Beside(), (std::vector<std::string>{"neighbour", "quillon"}));
}

// The watch a shell takes from its environment at start: only the write end of a pipe whose
// watcher is this process's parent. The variable goes either way, so that nothing the shell starts
// inherits it, and a pipe whose watcher is gone is closed rather than kept open for the shell's life.
TEST(WatchTest, OnlyThePipeOfTheParentsWatchIsTakenAndTheVariableNeverStays) {
  struct Case {
    std::string name;
    bool write_end;
    pid_t watcher;
    bool taken, closed;
  } cases[] = {
      {"the parent's watch", true, getppid(), true, false},
      {"a watcher that ended before this start", true, getpid(), false, true},
      {"the first process, never a watcher", true, 1, false, true},
      {"the read end", false, getppid(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe2(ends, 0), 0);
    const int mine = c.write_end ? ends[0] : ends[1];
    const int given = c.write_end ? ends[1] : ends[0];
    ASSERT_EQ(
        setenv("QUILLON_UPDATE_WATCH", (std::to_string(given) + ":" + std::to_string(c.watcher)).c_str(), 1),
        0);
    take_watch();
    EXPECT_EQ(getenv("QUILLON_UPDATE_WATCH"), nullptr);
    EXPECT_EQ(watched(), c.taken);
    const int flags = fcntl(given, F_GETFD);
    EXPECT_EQ(flags < 0, c.closed);
    if (c.taken) {
      EXPECT_TRUE(flags & FD_CLOEXEC);
      // The report moves the standard error to /dev/null: the test's own is put back after.
      const int err = dup(STDERR_FILENO);
      report_started();
      report_started();
      dup2(err, STDERR_FILENO);
      close(err);
      EXPECT_FALSE(watched());
      EXPECT_LT(fcntl(given, F_GETFD), 0);
      char got[4] = {};
      EXPECT_EQ(read(mine, got, sizeof got), 1);  // once, and the end closed after it
      EXPECT_EQ(got[0], '1');
    } else if (!c.closed) {
      close(given);
    }
    close(mine);
  }
}

}  // namespace
}  // namespace quillon::update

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
#include "tests/fixtures/account.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::update {
namespace {

namespace fs = std::filesystem;
using testutil::InstallTree;
using testutil::Slurp;
using testutil::Tar;
using testutil::TarEntry;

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
// group (root's "root" here), and anyone's in the group otherwise ("users"), or once another
// account has the user's group as its primary group, though the group does not list it.
TEST_F(InstallTreeTest, AFolderItsGroupMayWriteInIsTheUsersOnlyWithTheUsersPrivateGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the folder another group needs root";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                   fs::perms::others_exec);
  auto expect_shared = [&](const std::string& why) {
    auto refused = install_tree(root_, Tar(InstallTree("refused")));
    ASSERT_FALSE(refused) << why;
    ASSERT_NE(As<UpdateError>(refused.error()), nullptr) << why;
    EXPECT_EQ(As<UpdateError>(refused.error())->Kind, KindSharedFolder) << why;
    EXPECT_TRUE(remove_previous_install(root_).shared_folder) << why;
    EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell new") << why;
  };
  ASSERT_EQ(chown(dir_.path().c_str(), 0, 100), 0);
  auto refused = install_tree(root_, Tar(InstallTree("new")));
  ASSERT_FALSE(refused);
  ASSERT_NE(As<UpdateError>(refused.error()), nullptr);
  EXPECT_EQ(As<UpdateError>(refused.error())->Kind, KindSharedFolder);
  ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
  auto st = install_tree(root_, Tar(InstallTree("new")));
  EXPECT_TRUE(st) << st.error().Text();
  ASSERT_EQ(chown(dir_.path().c_str(), 0, 100), 0);
  expect_shared("a group of several");

  ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
  {
    fixtures::TempAccount member_by_primary_group("root");
    expect_shared("another account's primary group");
  }
  EXPECT_FALSE(remove_previous_install(root_).shared_folder);
  EXPECT_EQ(Beside(), (std::vector<std::string>{"neighbour", "quillon"}));
}

// The install asks again what the offer asked: a tree that is not this user's to replace is never
// swapped, whether it was so from the start (the Debian package's tree, another user's) or changed
// hands while the new tree was unpacked and checked. Nothing is left beside it.
TEST_F(InstallTreeTest, ATreeThisUserCannotReplaceIsNeverSwapped) {
  const std::vector<std::string> before = Beside();
  auto expect_untouched = [&](const std::string& why) {
    EXPECT_EQ(Beside(), before) << why;
    EXPECT_EQ(Slurp(root_ + "/bin/quillon-shell"), "shell old") << why;
  };
  fixtures::TempDir db;
  const std::string list = package_file_list(db.path());
  db.Write("info/" + fs::path(list).filename().string(), "/.\n" + root_ + "\n");
  EXPECT_FALSE(install_tree(root_, Tar(InstallTree("new")), {}, {}, db.path()));
  expect_untouched("the package's tree");

  if (geteuid() != 0) GTEST_SKIP() << "giving the tree to another user needs root";
  ASSERT_EQ(lchown(root_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(install_tree(root_, Tar(InstallTree("new"))));
  expect_untouched("another user's tree");
  ASSERT_EQ(lchown(root_.c_str(), 0, 0), 0);

  auto hand_over = [&](const std::string&) -> Status {
    if (lchown(root_.c_str(), 65534, 65534) != 0) return Fail(Error("the tree could not be handed over"));
    return {};
  };
  auto st = install_tree(root_, Tar(InstallTree("new")), {}, hand_over);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("belongs to another user"), std::string::npos) << st.error().Text();
  expect_untouched("a tree handed over during the install");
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

}  // namespace
}  // namespace quillon::update

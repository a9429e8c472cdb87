#include "shell/update/replaceable.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/fixtures/tempdir.h"

namespace quillon::update {
namespace {

namespace fs = std::filesystem;

// Root may replace anything: run as root, the answer is asked as a second user.
constexpr uid_t kSecondUser = 65534;
bool AsRoot() { return ::geteuid() == 0; }
uid_t AskingUser() { return AsRoot() ? kSecondUser : ::geteuid(); }

// can_replace_tree as the asking user sees it; none when the answer could not be had.
std::optional<bool> ReplaceableFor(const std::string& tree) {
  if (!AsRoot()) return can_replace_tree(tree);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kSecondUser, kSecondUser, kSecondUser) != 0 ||
        ::setresuid(kSecondUser, kSecondUser, kSecondUser) != 0)
      ::_exit(2);
    ::_exit(can_replace_tree(tree) ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

void Own(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

TEST(ReplaceableTree, OnlyTheUsersOwnTreeInAFolderItMayWrite) {
  fixtures::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the asking user reaches the cases
  struct Case {
    std::string name;
    std::function<void(const std::string& parent, const std::string& tree)> make;
    bool replaceable;
    bool root_only = false;  // needs another user's files
  } cases[] = {
      {"the user's tree in the user's folder", [](auto&, auto&) {}, true},
      // The Debian package's /opt/quillon: the folder above is the system's.
      {"a folder above that the user may not write",
       [](const std::string& parent, const std::string&) {
         if (AsRoot()) {
           Own(parent, 0);
         } else {
           ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
         }
       },
       false},
      // It could be swapped, but the old tree could never be removed afterwards.
      {"another user's tree in the user's folder", [](auto&, const std::string& tree) { Own(tree, 0); },
       false, true},
      {"a link to the user's tree",
       [](const std::string& parent, const std::string& tree) {
         fs::rename(tree, parent + "/real");
         fs::create_symlink("real", tree);
         Own(tree, AskingUser());
       },
       false},
      {"no tree", [](auto&, const std::string& tree) { fs::remove_all(tree); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && !AsRoot()) continue;
    const std::string parent = dir / ("case-" + std::to_string(++n));
    const std::string tree = parent + "/quillon";
    fs::create_directories(tree + "/bin");
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    Own(parent, AskingUser());
    Own(tree, AskingUser());
    c.make(parent, tree);
    EXPECT_EQ(ReplaceableFor(tree), std::optional<bool>(c.replaceable));
    ::chmod(parent.c_str(), 0755);  // removable again by the test's user
  }
}

// The Debian package's tree is the package manager's to replace, whoever runs the shell, root
// included: a folder that the package's file list in dpkg's database names, as the list names it
// or through a link. Asked as the test's own user, root or not.
TEST(ReplaceableTree, TheDebianPackagesTreeIsNoOnesToReplace) {
  fixtures::TempDir dir, db;
  const std::string tree = dir / "opt/quillon";
  fs::create_directories(tree + "/bin");
  fs::create_directories(dir / "opt/other");
  fs::create_directory_symlink("opt", dir / "linked-opt");
  const std::string list = package_file_list(db.path());
  struct Case {
    std::string name;
    std::optional<std::string> listed;  // the folder the list names besides "/."; none: no list
    bool replaceable;
  } cases[] = {
      {"the package is not installed", std::nullopt, true},
      {"the package's tree is elsewhere", dir / "opt/other", true},
      {"the package lists the tree", tree, false},
      {"the package lists it through a link", dir / "linked-opt/quillon", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db / "info");
    if (c.listed)
      db.Write("info/" + fs::path(list).filename().string(),
               "/.\n" + *c.listed + "\n" + *c.listed + "/bin\n");
    EXPECT_EQ(can_replace_tree(tree, db.path()), c.replaceable);
    EXPECT_EQ(static_cast<bool>(check_replaceable(tree, db.path())), c.replaceable);
  }
  // A list that cannot be read may name the tree.
  fs::remove_all(db / "info");
  fs::create_directories(list);
  EXPECT_FALSE(can_replace_tree(tree, db.path()));
}

}  // namespace
}  // namespace quillon::update

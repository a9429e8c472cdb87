#pragma once
// What an install hands to the watch of the new shell's start, inside the updater only: the tree
// this process swapped in, and where the old one is kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "common/io/io.h"

namespace quillon::update {

// Left by the watcher in a new tree it took back out; the start-up clean-up takes it as the sign
// that the update failed.
inline constexpr const char* kRolledBackMark = ".rolled-back";

struct Swapped {
  io::Fd parent;          // the trees' folder, held open
  std::string root_name;  // the tree's name, now the new tree's
  std::string old_name;   // where the old tree is kept
  dev_t dev = 0;
  ino_t old_tree = 0, new_tree = 0;
};

// Kept once install_tree swapped, taken (once) by relaunch_installed.
void keep_swapped(Swapped swapped);
std::optional<Swapped> take_swapped();

// The entry `name` of `dir` (a link not followed) is still the folder of device `dev` and inode
// `ino`. Safe after fork.
inline bool same_at(int dir, const char* name, dev_t dev, ino_t ino) {
  struct stat st {};
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace quillon::update

#pragma once
// Installing an update: the verified archive (a tarball of the whole install tree, optionally gzip
// or bzip2 compressed) is unpacked beside the running tree and the two are swapped in one step.
// The old tree is kept, under a hidden name beside, until the next start removes it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace quillon::update {

struct ExtractLimits {
  std::uint64_t entries = 20'000;
  std::uint64_t file_bytes = 1ull << 30;   // one file
  std::uint64_t total_bytes = 3ull << 30;  // everything unpacked
};

// Unpacks the archive into the folder `dest` (which exists and is empty). Only folders, regular
// files and relative links to their own folder or below (no ".." in a target); no absolute names,
// no "..", nothing written through a link, no entry twice, no file announced larger than the
// limits (refused before it is written); files 0644, or 0755 when the archive marks them
// executable; folders 0755. Stops at the first entry that breaks a rule; `dest` may then hold a
// part.
Status extract_tree(std::string_view archive, const std::string& dest, const ExtractLimits& limits = {});

// <parent>/.<name>.previous for the tree <parent>/<name>.
std::string previous_tree_path(const std::string& install_root);

// What an unpacked tree must pass before it is swapped in.
using TreeCheck = std::function<Status(const std::string& tree)>;

// The unpacked tree runs on this machine as the offered version: bin/quillon-shell,
// bin/quillon-engine and bin/quillon-capture are files (no link on the way) holding 64-bit ELF
// programs for this processor, and "bin/quillon-shell --version" answers "quillon-shell <version>"
// within `limit`.
Status check_new_tree(const std::string& tree, std::string_view version,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Unpacks into a new hidden folder beside `install_root` (removed on any failure), checks that it
// holds bin/quillon-shell (no link followed) and passes `check`, then swaps it with `install_root`;
// the old tree ends up at previous_tree_path. The archive must have been verified before.
Status install_tree(const std::string& install_root, std::string_view archive,
                    const ExtractLimits& limits = {}, const TreeCheck& check = {});

// <parent>/.<name>.rollback: where the old tree waits while the new shell starts.
std::string rollback_tree_path(const std::string& install_root);

// After install_tree swapped a tree in this process: starts `executable` (the new tree's shell)
// once this process has ended, from a watcher process of its own. The new shell has `grace` to
// start, which it shows by clearing the previous tree at start-up; when it ends first or is not up
// by then, it is stopped, the old tree is put back in place and its shell started instead. False,
// with nothing started, when this process swapped no tree or the watch cannot be set up: the
// caller then starts `executable` itself.
bool relaunch_installed(const std::string& executable, std::chrono::milliseconds grace);

// At start-up, once the new tree runs: removes the previous tree and any unpacking left by an
// install that was cut short, each only when it is a folder of the user's own (the tree's parent
// may be writable by others). Nothing else beside the tree is touched.
void remove_previous_install(const std::string& install_root);

// The tree the running program belongs to: the folder above the one holding its executable.
std::string running_install_root();

// remove_previous_install of the running tree: what setup calls once the program has started.
void remove_previous_install();

// <parent>/.<name>.rolled-back: left by the watcher when it put the old tree back, so that the old
// shell, started again, can say that the update failed.
std::string rolled_back_mark_path(const std::string& install_root);

// Whether the watcher left that mark (a file of the user's own), removing it: true once per
// rollback.
bool take_rolled_back_mark(const std::string& install_root);
bool take_rolled_back_mark();

}  // namespace quillon::update

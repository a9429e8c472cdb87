#pragma once
// Installing an update: the verified archive (a tarball of the whole install tree, optionally gzip
// or bzip2 compressed) is unpacked beside the running tree (extract.h) and the two are swapped in
// one step; the new tree's shell is then started under watch (watch.h). The old tree is kept, under
// a hidden name beside, until the next start removes it.
//
// The tree's folder may be shared with other users of the computer (a folder everyone may write to
// with the sticky bit, such as /tmp): they may make any name beside the tree, but cannot rename or
// remove what the user made there. Nothing here depends on a name being free or staying the user's:
// every name beside the tree is checked to be a folder of the user's own when it is used, the
// swap works on the folder held open, and the new shell says that it started through a descriptor
// only its watcher holds. A folder in which others may also rename or remove the user's things (no
// sticky bit, or owned by someone else: folder_access.h) is neither installed into nor cleaned up
// in.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "shell/update/extract.h"
#include "shell/update/replaceable.h"

namespace quillon::update {

// <parent>/.<name>.previous for the tree <parent>/<name>: where the old tree is kept after a swap
// when that name is free or already the user's; otherwise it keeps the name it was unpacked under.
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
// the old tree is kept beside (previous_tree_path when it can have that name). The archive must
// have been verified before. A tree whose folder others can rename in fails with the UpdateError
// kind "shared_folder", before anything is written there. A tree this user cannot replace
// (check_replaceable, with `package_db`) fails before anything is written, and again just before
// the swap.
Status install_tree(const std::string& install_root, std::string_view archive,
                    const ExtractLimits& limits = {}, const TreeCheck& check = {},
                    const std::string& package_db = kPackageDatabase);

// The check install_tree makes of the tree's folder, on its own, for a caller that would rather
// learn before fetching an archive: fails with the UpdateError kind "shared_folder" where others
// can rename in it. A folder that cannot be opened passes: the install says what is wrong with it.
Status check_install_folder(const std::string& install_root);

// What the start-up clean-up found.
struct CleanUp {
  bool rolled_back = false;    // a watcher put the old tree back after the new shell failed
  bool shared_folder = false;  // nothing was touched: others can rename in the tree's folder
};

// At start-up, once the shell holds its single-instance lock and no watcher waits for it: removes
// the trees an update left beside the install tree (the old one kept after a swap, a failed new one
// after a rollback, one left set aside by a watcher that was stopped, and any unpacking that was
// cut short), each only when it is a folder of the user's own. The tree running now has started,
// so whatever is beside it is no longer needed. Nothing else beside the tree is touched. An earlier
// version's watcher may still be waiting for this start: where its empty stand-in .<name>.previous
// is found beside the old tree it set aside as .<name>.rollback, only the stand-in goes, and the
// old tree is left for the next start.
CleanUp remove_previous_install(const std::string& install_root);

// The tree the running program belongs to: the folder above the one holding its executable.
std::string running_install_root();

}  // namespace quillon::update

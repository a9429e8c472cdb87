#pragma once
// Whether this user can install an update over the running tree at all: a tree that belongs to the
// system (the Debian package's /opt/quillon) is updated by the system's package manager, and the
// shell says so instead of downloading an archive it could never put in place.
#include <string>

namespace quillon::update {

// An install unpacks the new tree beside `install_root`, exchanges the two inside their parent
// (renameat2 with RENAME_EXCHANGE) and later removes the old tree, which it does only for a folder
// of the user's own. So the tree must be a folder (not a link) that this process's user owns, in a
// parent folder it may write and search (not on a read-only file system). Decided with the
// process's effective ids and capabilities, as the kernel decides the swap.
bool can_replace_tree(const std::string& install_root);

}  // namespace quillon::update

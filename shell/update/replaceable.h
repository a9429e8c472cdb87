#pragma once
// Whether this user can install an update over the running tree at all: a tree that belongs to the
// system (the Debian package's /opt/quillon) is updated by the system's package manager, and the
// shell says so instead of downloading an archive it could never put in place.
#include <string>

#include "common/error/error.h"

namespace quillon::update {

// dpkg's database on this system, where the Debian package lists the files it installed.
inline constexpr char kPackageDatabase[] = "/var/lib/dpkg";

// Where the database `package_db` lists the files of this program's Debian package.
std::string package_file_list(const std::string& package_db);

// An install unpacks the new tree beside `install_root`, exchanges the two inside their parent
// (renameat2 with RENAME_EXCHANGE) and later removes the old tree, which it does only for a folder
// of the user's own. So the tree must be a folder (not a link) that this process's user owns, in a
// parent folder it may write and search (not on a read-only file system). Decided with the
// process's effective ids and capabilities, as the kernel decides the swap. And it must not be the
// tree the Debian package installed (a folder that the package's file list in `package_db` names,
// whatever links lead to either): that one is the package manager's to replace, whoever runs the
// shell, root included.
bool can_replace_tree(const std::string& install_root, const std::string& package_db = kPackageDatabase);

// The same, saying why not.
Status check_replaceable(const std::string& install_root, const std::string& package_db = kPackageDatabase);

// The same for the tree and its parent folder held open, as an install asks it again just before
// the swap: a tree may have changed hands since the offer.
Status check_replaceable_at(int parent, int tree, const std::string& package_db);

}  // namespace quillon::update

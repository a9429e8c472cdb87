#pragma once
// Who, besides the user, can rename or remove what the user keeps in a folder: the question every
// name beside the install tree depends on (see install.h).
#include <sys/stat.h>
#include <sys/types.h>

namespace quillon::update {

// Who may write in a folder, as far as it matters for what the user keeps in it.
struct FolderAccess {
  uid_t owner = 0;
  mode_t mode = 0;
  bool access_list = false;    // an access list grants more than the mode shows
  bool private_group = false;  // the folder's group is the user's own and holds no one else
};

// Whether others than the user (and root) can rename or remove the user's entries in the folder:
// its owner always can; anyone who may write in it can unless the sticky bit is set. The group
// counts as others unless it is the user's private group and no access list widens it.
bool others_can_rename_in(const FolderAccess& folder, uid_t user);

// The same for the folder held open as `dir`, for this process's user; a folder that cannot be
// looked at counts as one they can.
bool open_to_others(int dir);

}  // namespace quillon::update

#include "shell/update/folder_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace quillon::update {
namespace {

// One of the system's account lookups, into `buf`, grown while it asks for more; its answer.
template <class Lookup>
int LookUp(std::vector<char>& buf, Lookup&& lookup) {
  for (;;) {
    const int r = lookup(buf);
    if (r != ERANGE || buf.size() >= (1u << 20)) return r;
    buf.resize(buf.size() * 2);
  }
}

// Whether an account other than `user` has `gid` as its primary group. Such an account is in the
// group all the same, though the group's entry does not list it (useradd -g). A list of accounts
// that cannot be read to its end counts as one that holds such an account.
bool OthersHaveAsPrimary(gid_t gid, uid_t user) {
  // The system keeps one reading position in its list of accounts for the whole process.
  static std::mutex mu;
  std::lock_guard lock(mu);
  setpwent();
  std::vector<char> buf(16 * 1024);
  bool found = false;
  for (;;) {
    passwd pw{};
    passwd* entry = nullptr;
    const int r =
        LookUp(buf, [&](std::vector<char>& b) { return getpwent_r(&pw, b.data(), b.size(), &entry); });
    if (r == ENOENT) break;  // the end of the list
    if (r != 0 || entry == nullptr || (pw.pw_gid == gid && pw.pw_uid != user)) {
      found = true;
      break;
    }
  }
  endpwent();
  return found;
}

// The group is the user's private one: the user's primary group, named after the user, with no
// other member, listed or by its primary group (Debian's user private groups). Anyone else in it
// could write where the group may.
bool PrivateGroup(gid_t gid, uid_t user) {
  // The texts of an entry live in the lookup's buffer: what is needed is copied out inside it.
  std::vector<char> buf(16 * 1024);
  std::string user_name;
  bool primary = false;
  (void)LookUp(buf, [&](std::vector<char>& b) {
    passwd pw{};
    passwd* found_pw = nullptr;
    const int r = getpwuid_r(user, &pw, b.data(), b.size(), &found_pw);
    if (r == 0 && found_pw != nullptr) {
      user_name = pw.pw_name;
      primary = pw.pw_gid == gid;
    }
    return r;
  });
  if (!primary) return false;
  bool alone = false;
  (void)LookUp(buf, [&](std::vector<char>& b) {
    group gr{};
    group* found_gr = nullptr;
    const int r = getgrgid_r(gid, &gr, b.data(), b.size(), &found_gr);
    if (r == 0 && found_gr != nullptr) {
      alone = user_name == gr.gr_name;
      for (char** m = gr.gr_mem; alone && m != nullptr && *m != nullptr; ++m) alone = user_name == *m;
    }
    return r;
  });
  return alone && !OthersHaveAsPrimary(gid, user);
}

}  // namespace

bool others_can_rename_in(const FolderAccess& folder, uid_t user) {
  // The owner of a folder may rename anything in it, sticky bit or not.
  if (folder.owner != user && folder.owner != 0) return true;
  // With the sticky bit only the owner of an entry (and the folder's owner) may rename or remove
  // it: others may add names of their own, which are never taken for the user's.
  if ((folder.mode & S_ISVTX) != 0) return false;
  if ((folder.mode & S_IWOTH) != 0) return true;
  if ((folder.mode & S_IWGRP) != 0) return folder.access_list || !folder.private_group;
  return false;
}

bool open_to_others(int dir) {
  struct stat st {};
  if (fstat(dir, &st) != 0) return true;
  FolderAccess access;
  access.owner = st.st_uid;
  access.mode = st.st_mode;
  // An access list of its own makes the group bits its mask: named users may write where they say.
  access.access_list = fgetxattr(dir, "system.posix_acl_access", nullptr, 0) > 0;
  access.private_group = (st.st_mode & S_IWGRP) != 0 && PrivateGroup(st.st_gid, geteuid());
  return others_can_rename_in(access, geteuid());
}

}  // namespace quillon::update

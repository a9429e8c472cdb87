#include "shell/update/replaceable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::update {

bool can_replace_tree(const std::string& install_root) {
  struct stat st {};
  if (::lstat(install_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  // The tree's own ".." is the parent the rename works in, whatever links lead to the tree.
  const std::string parent = install_root + "/..";
  return ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace quillon::update

#include "shell/update/replaceable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "common/io/io.h"
#include "core/store/errors.h"
#include "core/store/files.h"
#include "core/store/fs.h"

namespace quillon::update {
namespace {

// More than the package's file list can hold: its tree has a few hundred files.
constexpr std::int64_t kFileListCap = 16 << 20;

// Whether the folder `tree` is one that the package's file list names. The list names paths as the
// package laid them out; they are compared as the folders they lead to, so that a link on the way
// to either (/opt itself a link, say) changes nothing. No list: the package is not installed.
Result<bool> InstalledByPackage(const struct stat& tree, const std::string& package_db) {
  store::OSFS fs;
  const std::string list = package_file_list(package_db);
  auto text = store::ReadFile(fs, list, kFileListCap);
  if (!text) {
    if (store::IsNotExist(text.error())) return false;
    return Fail(Error::Wrap("reading " + list, text.error()));
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string path(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    struct stat st {};
    if (path.starts_with('/') && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == tree.st_dev && st.st_ino == tree.st_ino)
      return true;
  }
  return false;
}

}  // namespace

std::string package_file_list(const std::string& package_db) {
  return package_db + "/info/" QUILLON_PACKAGE_NAME ".list";
}

Status check_replaceable_at(int parent, int tree, const std::string& package_db) {
  struct stat st {};
  if (::fstat(tree, &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Error("the install tree is not a folder"));
  if (st.st_uid != ::geteuid()) return Fail(Error("the install tree belongs to another user"));
  if (::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return Fail(Error::FromErrno(errno, "writing in the folder of the install tree"));
  auto installed = InstalledByPackage(st, package_db);
  if (!installed) return Fail(installed.error());
  if (*installed)
    return Fail(Error("the install tree is the one the package " QUILLON_PACKAGE_NAME " installed"));
  return {};
}

Status check_replaceable(const std::string& install_root, const std::string& package_db) {
  // Looked at, never read: the tree's own entry, not followed, and the tree's own "..", the parent
  // the rename works in whatever links lead to the tree.
  io::Fd tree(::open(install_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree.Valid()) return Fail(Error::FromErrno(errno, "opening the install tree " + install_root));
  io::Fd parent(::openat(tree.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.Valid()) return Fail(Error::FromErrno(errno, "opening the folder of " + install_root));
  return check_replaceable_at(parent.Get(), tree.Get(), package_db);
}

bool can_replace_tree(const std::string& install_root, const std::string& package_db) {
  return static_cast<bool>(check_replaceable(install_root, package_db));
}

}  // namespace quillon::update

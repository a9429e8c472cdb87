/*
 * Start-up helpers built on POSIX calls: the running executable's path and files beside it, a
 * size-and-mtime stamp, a disk-image path test, private folder creation and an flock
 * single-instance lock. The functions share no state; the optional path from executable_path feeds
 * build_stamp and sidecar_path, which fall back to "" and the bare name when it is absent.
 */
#include "shell/app/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "common/process/process.h"

namespace quillon::app {

std::optional<std::string> executable_path() {
  auto exe = process::SelfExecutable();
  if (!exe) return std::nullopt;
  return std::move(*exe);
}

std::string build_stamp(const std::optional<std::string>& exe_path) {
  if (!exe_path) return "";
  struct stat st {};
  if (::stat(exe_path->c_str(), &st) != 0) return "";
  // Negative seconds clamp to 0; size 4096 with mtime 100 gives "4096-100".
  long long mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
  return std::to_string(static_cast<long long>(st.st_size)) + "-" + std::to_string(mtime);
}

std::string sidecar_path(const std::optional<std::string>& exe_path, std::string_view base) {
  if (!exe_path) return std::string(base);
  // "/opt/q/shell" with base "engine" gives "/opt/q/engine".
  auto slash = exe_path->rfind('/');
  if (slash == std::string::npos) return std::string(base);
  return exe_path->substr(0, slash + 1) + std::string(base);
}

bool on_disk_image(std::string_view exe_path) {
  return exe_path.starts_with("/Volumes/") || exe_path.find("/AppTranslocation/") != std::string_view::npos;
}

Status make_private_dirs(const std::string& path) {
  if (path.empty()) return Fail(Error("create folder: empty path"));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "create folder " + path));
  }
  auto slash = path.find_last_of('/');
  // The slash > 0 test stops the recursion at a top-level folder such as "/x", whose parent would
  // be "".
  if (slash != std::string::npos && slash > 0) {
    if (auto st_parent = make_private_dirs(path.substr(0, slash)); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // A folder that appeared between stat and mkdir is accepted, and its mode is left as it is.
    if (errno == EEXIST) return {};
    return Fail(Error::FromErrno(errno, "create folder " + path));
  }
  // The umask may have taken bits away; the folder holds the user's logs and settings only.
  if (::chmod(path.c_str(), 0700) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
  return {};
}

InstanceLock take_instance_lock(const std::string& data_folder) {
  InstanceLock lock;
  std::string path = data_folder + "/instance.lock";
  // O_NOFOLLOW refuses a symlink at the lock path; any open failure leaves Unavailable.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lock;
  // LOCK_NB makes a second instance return at once: EWOULDBLOCK means another process holds the
  // lock (Busy), and other errors leave Unavailable. On success the fd stays open, because closing
  // it releases the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) lock.outcome = InstanceLock::Outcome::Busy;
    return lock;
  }
  lock.outcome = InstanceLock::Outcome::Held;
  lock.fd = fd;
  return lock;
}

}  // namespace quillon::app

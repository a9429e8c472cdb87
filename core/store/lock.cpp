/*
 * Owns one flock descriptor per Lock and gives it up on release, destruction or move-assignment.
 * TryLock makes the parent folder, opens the file without following a link and locks it without
 * waiting. The Lock returned carries that descriptor. ReleaseAndRemove unlinks the file before it
 * unlocks.
 */
#include "core/store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/io/io.h"
#include "core/store/errors.h"
#include "core/store/fs.h"
#include "core/store/path.h"

namespace quillon::store {

Lock& Lock::operator=(Lock&& other) noexcept {
  // The lock this object holds is released first, or its descriptor would stay open after being
  // overwritten.
  if (this != &other) {
    (void)Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() { (void)Release(); }

Status Lock::Release() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // The descriptor is cleared before unlock and close, so a second Release finds nothing and
  // succeeds; an EINTR from close counts as success.
  fd_ = -1;
  (void)::flock(fd, LOCK_UN);
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "close lock"));
  return {};
}

Status Lock::ReleaseAndRemove(const std::string& path) {
  if (fd_ < 0) return {};
  // The file is unlinked while still locked, and errno is saved at once because Release makes
  // calls that may change it.
  const int rc = ::unlink(path.c_str());
  const int code = errno;
  if (auto st = Release(); !st) return st;
  if (rc != 0 && code != ENOENT) return Fail(Error::FromErrno(code, "remove " + path));
  return {};
}

Result<Lock> TryLock(const std::string& path) {
  OSFS fs;
  if (auto st = fs.MkdirAll(DirPath(path), 0700); !st) return Fail(st.error());
  const int fd =
      io::Retry([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  const int rc = io::Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  if (rc != 0) {
    const int code = errno;
    ::close(fd);
    // EWOULDBLOCK means another open file holds the lock, even one opened in this process.
    if (code == EWOULDBLOCK) return Fail(ErrLocked);
    return Fail(Error::FromErrno(code, "lock " + path));
  }
  return Lock(fd);
}

}  // namespace quillon::store

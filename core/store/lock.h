#pragma once
// Advisory locks between processes. They are flock(2) locks, which belong to one open file: a
// second open of the same file, even in the same process, cannot take a lock that is held.
#include <string>

#include "common/error/error.h"

namespace quillon::store {

class Lock {
 public:
  Lock() = default;
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Releases a lock still held.
  ~Lock();

  bool Held() const { return fd_ >= 0; }
  // Gives the lock up and closes the file; the lock file stays. A released lock gives no error.
  Status Release();
  // Deletes the lock file at `path` while still holding it, then unlocks and closes it, so a later
  // probe finds no lock file. A lock file already gone counts as success.
  Status ReleaseAndRemove(const std::string& path);

 private:
  int fd_ = -1;
};

// Takes an exclusive lock on `path` without waiting: the parent folder is created (0700), the file
// opened read-write and created 0600, never through a link. A held lock gives ErrLocked.
Result<Lock> TryLock(const std::string& path);

}  // namespace quillon::store

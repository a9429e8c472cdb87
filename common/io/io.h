#pragma once
// Reading and writing descriptors: every call here retries a call that a signal interrupted
// (EINTR), so that no caller writes that loop again, and the whole-buffer forms carry on after a
// short read or write. Errors carry an Errno detail; ErrnoOf reads it back.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error/error.h"

namespace quillon::io {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  // close(2) is never retried: on Linux the descriptor is gone even when it reports EINTR.
  void Close();

 private:
  int fd_ = -1;
};

// Calls `call` (a system call returning -1 and setting errno on failure: open, flock, fsync,
// waitpid, poll without a deadline, ...) until it is not interrupted, and returns its result.
template <class F>
auto Retry(F&& call) {
  for (;;) {
    auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// The system error number of `err`'s chain; EIO when it carries none.
int ErrnoOf(const Error& err);

// One read(2): the count read, 0 at the end of input. EAGAIN is an error like any other.
Result<std::size_t> Read(int fd, void* buf, std::size_t n);
// Reads until `n` bytes are in or the input ends: fewer than `n` only at the end of input.
Result<std::size_t> ReadFull(int fd, void* buf, std::size_t n);
// pread(2) until `n` bytes from `offset` are in or the file ends: fewer than `n` only at its end.
Result<std::size_t> ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset);

// One write(2): the count written. EAGAIN is an error like any other.
Result<std::size_t> Write(int fd, std::string_view data);
// Writes all of `data`; on a non-blocking descriptor that is full it waits until it takes more.
// A reader that is gone gives an error whose Errno is EPIPE; a write that makes no progress, EIO.
Status WriteAll(int fd, std::string_view data);
// pwrite(2) of all of `data` at `offset`. A write that makes no progress fails with EIO.
Status WriteAt(int fd, std::string_view data, std::int64_t offset);

}  // namespace quillon::io

/*
 * Wraps read, pread, write and pwrite in Result and Status, turning failures into errors built
 * from errno, and owns descriptors through Fd. The whole-buffer forms loop, each call going
 * through Retry, until the buffer is done, the input ends or an error stops them.
 */
#include "common/io/io.h"

#include <poll.h>
#include <unistd.h>

#include <utility>

namespace quillon::io {

// The self-check keeps x = std::move(x) from closing the descriptor it holds.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() { return std::exchange(fd_, -1); }

// A second call does nothing, since fd_ is -1 afterwards.
void Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int ErrnoOf(const Error& err) {
  const Errno* e = As<Errno>(err);
  // A detail whose code is 0 counts as none.
  return e != nullptr && e->code != 0 ? e->code : EIO;
}

Result<std::size_t> Read(int fd, void* buf, std::size_t n) {
  const ssize_t got = Retry([&] { return ::read(fd, buf, n); });
  if (got < 0) return Fail(Error::FromErrno(errno, "read"));
  return static_cast<std::size_t>(got);
}

Result<std::size_t> ReadFull(int fd, void* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = Read(fd, static_cast<char*>(buf) + done, n - done);
    // An error is returned even when bytes came in before it, and their count is not reported.
    if (!got) return got;
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

Result<std::size_t> ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = Retry([&] {
      return ::pread(fd, static_cast<char*>(buf) + done, n - done,
                     static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
    if (got < 0) return Fail(Error::FromErrno(errno, "read"));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<std::size_t> Write(int fd, std::string_view data) {
  const ssize_t n = Retry([&] { return ::write(fd, data.data(), data.size()); });
  if (n < 0) return Fail(Error::FromErrno(errno, "write"));
  return static_cast<std::size_t>(n);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = Write(fd, data);
    if (!n) {
      // Only EAGAIN waits: poll blocks with no deadline until the descriptor can take more, and
      // then the same data is written again. Poll's own result is not checked.
      if (ErrnoOf(n.error()) != EAGAIN) return Fail(n.error());
      pollfd p{fd, POLLOUT, 0};
      (void)Retry([&] { return ::poll(&p, 1, -1); });
      continue;
    }
    // A write of zero bytes would loop without end, so it fails with EIO.
    if (*n == 0) return Fail(Error::FromErrno(EIO, "write"));
    data.remove_prefix(*n);
  }
  return {};
}

Status WriteAt(int fd, std::string_view data, std::int64_t offset) {
  while (!data.empty()) {
    const ssize_t n =
        Retry([&] { return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)); });
    if (n < 0) return Fail(Error::FromErrno(errno, "write"));
    if (n == 0) return Fail(Error::FromErrno(EIO, "write"));
    data.remove_prefix(static_cast<std::size_t>(n));
    // The offset moves with the data, so the next pwrite continues where this one stopped.
    offset += n;
  }
  return {};
}

}  // namespace quillon::io

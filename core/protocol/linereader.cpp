/*
 * Implements a blocking descriptor source and the bounded line splitter. FdSource waits in poll on
 * its descriptor and on a self-pipe; Wake writes one byte to the pipe that is never drained, so
 * every Read from then on ends with ErrEOF. LineReader pulls up to 64 KiB at a time from any
 * ByteSource and cuts the buffer at each newline. It keeps the unfinished line in its members
 * between calls, so a Next that returns a read error can be called again and resumes the same
 * line.
 */
#include "core/protocol/linereader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io/io.h"

namespace quillon::protocol {

// A sentinel that callers match with Is, not by comparing text.
const quillon::Error ErrEOF("EOF");

FdSource::FdSource(int fd) : fd_(fd) {
  // If the pipe cannot be made, both ends are -1: Read then polls only the descriptor and Wake
  // does nothing.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

FdSource::~FdSource() {
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void FdSource::Wake() {
  if (wake_[1] >= 0) {
    char c = 1;
    // The pipe is non-blocking, so a full pipe makes this write fail instead of hanging; one byte
    // already there is enough.
    [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
  }
}

Result<std::size_t> FdSource::Read(char* buf, std::size_t n) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (io::Retry([&] { return poll(fds, wake_[0] >= 0 ? 2 : 1, -1); }) < 0) {
      return Fail(quillon::Error::FromErrno(errno, "poll"));
    }
    // The wake end is checked before the data, so a woken source stops even while data is pending.
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) return Fail(ErrEOF);
    // Nothing happened on the descriptor; POLLHUP or POLLERR also set revents, and the read then
    // reports end or error.
    if (fds[0].revents == 0) continue;
    auto got = io::Read(fd_, buf, n);
    if (got && *got > 0) return *got;
    // A read of zero bytes means the other end closed.
    if (got) return Fail(ErrEOF);
    // EAGAIN can come from a non-blocking descriptor whose data was taken between poll and read;
    // it loops back to poll.
    if (io::ErrnoOf(got.error()) == EAGAIN) continue;
    return Fail(got.error());
  }
}

LineReader::LineReader(ByteSource& src, std::size_t limit)
    : src_(src), limit_(limit), buf_(new char[kBufferSize]) {}

Result<LineReader::Line> LineReader::Next() {
  // A new line starts only after the previous one finished, so a line interrupted by a read error
  // keeps its bytes and flags.
  if (!in_progress_) {
    line_.clear();
    length_ = 0;
    too_long_ = false;
    in_progress_ = true;
  }
  for (;;) {
    if (pos_ == end_) {
      // End of input is sticky: once seen, the source is never read again.
      if (eof_) break;
      auto got = src_.Read(buf_.get(), kBufferSize);
      if (!got) {
        if (!Is(got.error(), ErrEOF)) return Fail(got.error());
        eof_ = true;
        break;
      }
      pos_ = 0;
      end_ = *got;
    }
    const char* start = buf_.get() + pos_;
    const std::size_t avail = end_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    const std::size_t chunk = nl ? static_cast<std::size_t>(nl - start) : avail;
    length_ += chunk;
    if (!too_long_) {
      // Example with limit 256: line_ holds 250 bytes and the chunk has 10, so 260 > 256 marks the
      // line too long. Swapping with an empty string gives the memory back, and later chunks only
      // add to length_.
      if (line_.size() + chunk > limit_) {
        too_long_ = true;
        std::string().swap(line_);
      } else {
        line_.append(start, chunk);
      }
    }
    // Steps past the newline as well, so the next call starts on the following line.
    pos_ += chunk + (nl ? 1 : 0);
    if (nl) return Finish(true);
  }
  // End of input: a partial line still counts; nothing at all is the end.
  if (length_ > 0) return Finish(false);
  // Clears the flag so a later call starts fresh and reports ErrEOF again.
  in_progress_ = false;
  return Fail(ErrEOF);
}

Result<LineReader::Line> LineReader::Finish(bool terminated) {
  in_progress_ = false;
  Line out;
  out.unterminated = !terminated;
  out.length = length_;
  out.too_long = too_long_;
  if (!too_long_) {
    // Only one carriage return is dropped, and it still counts in length: "ab\r\n" gives bytes
    // "ab" with length 3.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    out.bytes = std::move(line_);
    // Leaves the moved-from member in a known empty state for the next line.
    line_ = std::string();
  }
  return out;
}

}  // namespace quillon::protocol

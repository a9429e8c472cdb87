#pragma once
// Bounded line reading: a line longer than the limit is read to its end and discarded without
// ever holding more than the limit in memory.
#include <cstddef>
#include <memory>
#include <string>

#include "common/error/error.h"

namespace quillon::protocol {

// Returned by reads at the end of input.
extern const quillon::Error ErrEOF;

// A source of bytes. Read returns at least one byte, ErrEOF, or another error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Makes a blocked or later Read end with ErrEOF (sources that can block must support it).
  virtual void Wake() {}
};

// Reads a file descriptor. Wake makes a blocked or later Read end with ErrEOF, so a reading
// thread can always be joined, even while the other end keeps the pipe open.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd);
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  void Wake() override;

 private:
  int fd_;
  int wake_[2] = {-1, -1};
};

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 65'536;

  LineReader(ByteSource& src, std::size_t limit);

  struct Line {
    std::string bytes;  // without "\n" and one carriage return before it; empty when too long
    bool too_long = false;
    std::size_t length = 0;  // the full length the line had before its "\n"
    bool unterminated = false;  // the input ended before its "\n"
  };
  // The next line, ErrEOF at the end of input, or the read error (the state is kept).
  Result<Line> Next();

 private:
  Result<Line> Finish(bool terminated);

  ByteSource& src_;
  std::size_t limit_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  // The line being assembled.
  std::string line_;
  std::size_t length_ = 0;
  bool too_long_ = false;
  bool in_progress_ = false;
};

}  // namespace quillon::protocol

// Errors, labels, RTTM text, the merge information's JSON and the model-file check.
#include "engine/diarize/diarize.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "common/io/io.h"
#include "engine/diarize/internal.h"

namespace quillon::diarize {

// Builds a diarize::Error of the given kind with detail as its message; when a cause is given, it
// is attached through AsError.
quillon::Error MakeError(std::string_view kind, std::string detail, std::optional<quillon::Error> cause) {
  const Error d(kind, std::move(detail));
  return cause ? d.AsError(std::move(*cause)) : d.AsError();
}

// Only the models kind counts; any other kind, or an error without a diarize::Error, gives false.
bool Definitive(const quillon::Error& err) {
  const Error* d = As<Error>(err);
  return d != nullptr && d->Kind == KindModels;
}

// At least two digits: speaker 3 gives SPEAKER_03, speaker 123 gives SPEAKER_123.
std::string Label(int speaker) { return fmt::format("SPEAKER_{:02d}", speaker); }

std::string RTTM(std::string_view fileID, std::span<const Turn> turns) {
  if (turns.empty()) return "\n";
  std::string out;
  for (const Turn& t : turns) {
    // Each line gives the start and the duration (end minus start) to milliseconds: a turn from
    // 1.5 to 4.25 writes 1.500 2.750.
    out += fmt::format("SPEAKER {} 1 {:.3f} {:.3f} <NA> <NA> {} <NA> <NA>\n", fileID, t.Start,
                       t.End - t.Start, Label(t.Speaker));
  }
  return out;
}

Status WriteRTTM(const std::function<Status(std::string_view)>& write, std::string_view fileID,
                 std::span<const Turn> turns) {
  return write(RTTM(fileID, turns));
}

namespace {

// A 32-bit float as its shortest decimal text, the way the value was most likely written.
std::string floatText(float f) {
  std::array<char, 64> buf{};
  const float a = std::fabs(f);
  // Fixed notation for zero and for magnitudes from 1e-6 up to 1e21, scientific outside that
  // range. to_chars without a precision gives the shortest text that reads back as the same float,
  // so 0.3f gives 0.3 and not 0.30000001.
  const auto fmtKind =
      (a == 0 || (a >= 1e-6f && a < 1e21f)) ? std::chars_format::fixed : std::chars_format::scientific;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), f, fmtKind);
  return std::string(buf.data(), r.ptr);
}

// JSON has no NaN or infinity, so non-finite values are written as 0.
json::Value number(double d) { return std::isfinite(d) ? json::Value::Double(d) : json::Value::Int(0); }

}  // namespace

json::Value MergeInfo::JSON() const {
  // null when Distances is unset, otherwise one number per entry, with non-finite entries written
  // as 0.
  json::Value distances = json::Value::Null();
  if (Distances) {
    std::vector<json::Value> items;
    for (double d : *Distances) items.push_back(number(d));
    distances = json::Value::Array(std::move(items));
  }
  // threshold goes through floatText so a float such as 0.3 keeps its short text instead of
  // showing its widened double value.
  return json::Value::Object({
      {"outcome", json::Value::String(Outcome)},
      {"before", json::Value::Int(Before)},
      {"after", json::Value::Int(After)},
      {"threshold",
       std::isfinite(Threshold) ? json::Value::Number(floatText(Threshold)) : json::Value::Int(0)},
      {"distances", std::move(distances)},
      {"nearest", number(Nearest)},
      {"seconds", number(Seconds)},
  });
}

// ---- Model-file check ----

namespace {

// Reads a file front to back through a 64 KiB buffer, counting the position from its start.
class byteReader {
 public:
  byteReader(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t pos() const { return pos_; }

  // The next byte; fails at the end of the file.
  quillon::Result<uint8_t> byte() {
    // Refills only when the buffer is used up; fill fails at EOF, so a truncated file ends the
    // walk with an error.
    if (at_ == len_) {
      if (auto st = fill(); !st) return Fail(st.error());
    }
    ++pos_;
    return buf_[at_++];
  }
  // Base-128 with the low group first: 7 bits per byte, high bit set while more bytes follow. For
  // example, 0x96 0x01 gives 0x16 + (1 << 7) = 150. More than ten bytes cannot fit in 64 bits and
  // fails, naming the start offset.
  quillon::Result<uint64_t> varint() {
    const int64_t start = pos_;
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      auto b = byte();
      if (!b) return Fail(b.error());
      v |= static_cast<uint64_t>(*b & 0x7f) << (7 * i);
      if ((*b & 0x80) == 0) return v;
    }
    return Fail(fmt::format("varint too long at byte {}", start));
  }
  Status skip(int64_t n) {
    // n is checked against the size from fstat, so a skip never passes the end: with size 100, pos
    // 90 and n 20 it fails.
    if (n < 0 || n > size_ - pos_) {
      return Fail(fmt::format("field of {} bytes at byte {} runs past the end of the file", n, pos_));
    }
    const int64_t buffered = static_cast<int64_t>(len_ - at_);
    // Inside the buffer it only advances; otherwise it seeks past the part beyond the buffered
    // bytes and empties the buffer, so the next byte refills from the new offset.
    if (n <= buffered) {
      at_ += static_cast<size_t>(n);
    } else {
      if (::lseek(fd_, n - buffered, SEEK_CUR) < 0) return Fail(quillon::Error::FromErrno(errno, "lseek"));
      at_ = len_ = 0;
    }
    pos_ += n;
    return {};
  }

 private:
  Status fill() {
    const auto n = io::Read(fd_, buf_.data(), buf_.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("unexpected EOF");
    at_ = 0;
    len_ = *n;
    return {};
  }

  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
  std::array<uint8_t, 64 * 1024> buf_{};
  size_t at_ = 0, len_ = 0;
};

}  // namespace

// Walks only the top-level protobuf fields, never decoding nested messages. It succeeds only if
// the walk ends exactly at size and found a varint field 1 and a non-empty length-delimited field
// 7.
Status walkONNX(int fd, int64_t size) {
  byteReader r(fd, size);
  bool irVersion = false, graph = false;
  while (r.pos() < size) {
    const int64_t at = r.pos();
    auto key = r.varint();
    if (!key) return Fail(key.error());
    const uint64_t field = *key >> 3;
    // Wire types: 0 is a varint, 1 is 8 fixed bytes, 2 is length-delimited and 5 is 4 fixed bytes;
    // 3, 4 and 6 and up fall to default and are refused.
    const int wire = static_cast<int>(*key & 7);
    if (field == 0) return Fail(fmt::format("field number 0 at byte {}", at));
    switch (wire) {
      case 0: {
        auto v = r.varint();
        if (!v) return Fail(v.error());
        if (field == 1) irVersion = true;
        break;
      }
      case 1:
        if (auto st = r.skip(8); !st) return st;
        break;
      case 5:
        if (auto st = r.skip(4); !st) return st;
        break;
      case 2: {
        auto len = r.varint();
        if (!len) return Fail(len.error());
        // The length is compared with the whole file size before the cast to int64, so a huge
        // varint cannot become a negative count; skip then checks the remaining bytes.
        if (*len > static_cast<uint64_t>(size)) {
          return Fail(fmt::format("field of {} bytes in a file of {}", *len, size));
        }
        if (field == 7 && *len > 0) graph = true;
        if (auto st = r.skip(static_cast<int64_t>(*len)); !st) return st;
        break;
      }
      default:
        return Fail(fmt::format("wire type {} at byte {}", wire, at));
    }
  }
  if (!irVersion || !graph) return Fail("no ir_version or graph field");
  return {};
}

Status CheckModelFile(const std::string& path) {
  // O_NOFOLLOW makes a symlink at path fail to open; O_CLOEXEC keeps the descriptor from passing
  // into child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return Fail(
        MakeError(KindModels, "a model file cannot be opened", quillon::Error::FromErrno(errno, "open")));
  }
  // Closes fd on every return below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(MakeError(KindModels, "a model file is missing or too small",
                          quillon::Error::FromErrno(errno, "fstat")));
  }
  // Directories and files under 16 bytes are refused before any parsing.
  if (S_ISDIR(st.st_mode) || st.st_size < 16)
    return Fail(MakeError(KindModels, "a model file is missing or too small"));
  // Any walk error becomes the cause of a models-kind error, which Definitive treats as final.
  if (auto w = walkONNX(fd, st.st_size); !w) {
    return Fail(MakeError(KindModels, "a model file is damaged or is not an ONNX model", w.error()));
  }
  return {};
}

}  // namespace quillon::diarize

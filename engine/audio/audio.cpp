/*
 * Loads a CAF or WAV file as mono float samples at kTargetRate and can level their loudness. Load
 * opens and stats the file, and puts a BufReader over the descriptor. OpenSource sniffs the first
 * four bytes and rewinds; OpenCAF or OpenWAV then walks the chunks up to the data chunk and yields
 * a Source holding the format and the sample byte limit. Load pulls blocks from the Source, which
 * decodes them and averages the channels to mono, through a Resampler. The track's status comes
 * from whether the file exists, whether any whole frame was decoded, and whether any 0.4 s block
 * rises above kAudible. Level then uses BlockMeanSquares and GatedSpeechGainDB to pick a gain and
 * apply it.
 */
#include "engine/audio/audio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/io/io.h"
#include "common/text/quote.h"
#include "common/text/utf8.h"
#include "core/audio/caf.h"
#include "engine/audio/internal.h"

namespace quillon::audio {
namespace {

// Upper bound of the BufReader buffer; a smaller file gets a buffer of its own size.
constexpr std::size_t kBufferSize = 1 << 20;
// Frames decoded and resampled per step of Load's read loop.
constexpr std::size_t kBlockFrames = 65536;
constexpr std::size_t kLevelBlock = 6400;  // 0.4 s at 16 kHz
constexpr double kAudible = 1e-6;          // -60 dBFS as a mean square
constexpr double kRelativeGate = 0.1;      // -10 dB below the mean of the absolute-gated blocks
// The gain limits: a track at -60 dBFS with a -20 dBFS target wants +40 dB and gets +30.
constexpr double kMaxBoostDB = 30;
constexpr double kMaxCutDB = -20;
// Gains smaller than this either way are recorded in GainDB but not applied, so the samples stay
// untouched.
constexpr double kMinGainDB = 0.5;

// Wraps an errno value with its strerror text as the cause.
quillon::Error SystemError(int code) {
  return quillon::Error::With(quillon::Errno{code}, std::strerror(code));
}

// Builds an audio::Error from kind, detail and path, with `err` as its cause when one is given.
quillon::Error Fault(Kind kind, const std::string& path, std::string detail,
                     std::optional<quillon::Error> err = std::nullopt) {
  const audio::Error e(kind, std::move(detail), path);
  return err ? e.AsError(std::move(*err)) : e.AsError();
}

// Closes the descriptor on every return path of Load.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a file descriptor through one buffer of `capacity` bytes (the whole 1 MiB, or less for a
// file that is smaller, where more could never be filled). A short result means the end of the
// file or a system error; err() tells them apart.
class BufReader {
 public:
  BufReader(int fd, std::size_t capacity) : fd_(fd), cap_(capacity), buf_(new char[capacity]) {}

  // Serves buffered bytes first. When what remains of the request is at least the buffer's
  // capacity, it reads straight into dst and skips a copy; otherwise it refills the buffer. With a
  // 1 MiB buffer, an empty buffer and a 3 MiB request, the bytes go straight to dst.
  std::size_t Read(void* dst, std::size_t n) {
    auto* out = static_cast<char*>(dst);
    std::size_t done = 0;
    while (done < n) {
      if (pos_ < len_) {
        std::size_t k = std::min(n - done, len_ - pos_);
        std::memcpy(out + done, buf_.get() + pos_, k);
        pos_ += k;
        done += k;
        continue;
      }
      // After end of file or an error, no further system read is tried, so the result comes back
      // short.
      if (eof_ || err_ != 0) break;
      if (n - done >= cap_) {
        ssize_t got = SysRead(out + done, n - done);
        if (got > 0) done += static_cast<std::size_t>(got);
        continue;
      }
      ssize_t got = SysRead(buf_.get(), cap_);
      // A failed or empty refill leaves len_ at 0, and the next pass of the loop stops on eof_ or
      // err_.
      pos_ = 0;
      len_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    return done;
  }

  // Skips n bytes; returns how many were there.
  std::uint64_t Skip(std::uint64_t n) {
    char scratch[4096];
    std::uint64_t done = 0;
    while (done < n) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, sizeof scratch));
      std::size_t got = Read(scratch, want);
      done += got;
      if (got < want) break;
    }
    return done;
  }

  int err() const { return err_; }

 private:
  // Keeps the error number in err_ and returns -1; a 0-byte read marks the end. Both stick, so
  // Read makes no further system calls.
  ssize_t SysRead(char* dst, std::size_t n) {
    const auto got = io::Read(fd_, dst, n);
    if (!got) {
      err_ = io::ErrnoOf(got.error());
      return -1;
    }
    if (*got == 0) eof_ = true;
    return static_cast<ssize_t>(*got);
  }

  int fd_;
  std::size_t cap_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int err_ = 0;
};

// Builds the value byte by byte, so the result is the same on any host byte order.
std::uint16_t LE16(const unsigned char* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
std::uint32_t LE32(const unsigned char* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// The reader state of one open file.
struct Source {
  BufReader* r = nullptr;
  std::int64_t limit = -1;  // sample bytes still to read; -1 when the length is undeclared
  int rate = 0;
  int channels = 0;
  int bits = 0;
  bool is_float = false;
  bool little = true;
  // Bytes of one frame across all channels; a frame is decoded only when all its bytes arrived.
  std::size_t frameSize = 0;
  // Whole frames decoded so far; Load calls the track empty when this is 0.
  std::int64_t frames = 0;
  bool truncated = false;
  // The declared sample byte count, or -1 when the header gives none.
  std::int64_t dataBytes = -1;
  std::unique_ptr<unsigned char[]> raw;  // grown, never cleared: every byte decoded was read first
  std::size_t rawSize = 0;
  // Once set, read returns an end with no frames and reads nothing more.
  bool done = false;

  struct ReadResult {
    std::size_t frames = 0;
    bool end = false;
    int err = 0;
  };

  // Reads up to n frames, never past limit, and decodes only whole frames. A trailing part-frame
  // is dropped and marks the source truncated: with a frameSize of 4, 10 bytes give 2 frames, and
  // the 2 leftover bytes set truncated.
  ReadResult read(float* block, std::size_t n) {
    if (done) return {0, true, 0};
    std::size_t need = n * frameSize;
    if (rawSize < need) {
      raw.reset(new unsigned char[need]);
      rawSize = need;
    }
    std::size_t want = need;
    if (limit >= 0)
      want = static_cast<std::size_t>(std::min<std::int64_t>(limit, static_cast<std::int64_t>(need)));
    std::size_t got = r->Read(raw.get(), want);
    // An error ends the source, and the bytes read in this call are not decoded.
    if (r->err() != 0) {
      done = true;
      return {0, true, r->err()};
    }
    if (limit >= 0) limit -= static_cast<std::int64_t>(got);
    std::size_t whole = got / frameSize;
    decode(block, whole);
    frames += static_cast<std::int64_t>(whole);
    // If the limit is exactly a multiple of need, this call returns a full block; the next one
    // wants 0 bytes, gets 0 and ends, with limit 0, so the file is not truncated.
    bool ended = got < need;
    if (ended) {
      done = true;
      // limit is -1 for an undeclared length, so that case is caught by dataBytes < 0 instead: a
      // file with no declared length is always reported truncated at its end.
      bool short_of_declared = limit > 0;
      if (dataBytes < 0 || short_of_declared || got % frameSize != 0) truncated = true;
    }
    return {whole, ended, 0};
  }

  // The format checks let through only 32-bit float and 16- or 32-bit integer samples, so every
  // other case is 32-bit integer.
  void decode(float* out, std::size_t n) const {
    if (is_float) {
      little ? Decode<float, true>(out, n) : Decode<float, false>(out, n);
    } else if (bits == 16) {
      little ? Decode<std::int16_t, true>(out, n) : Decode<std::int16_t, false>(out, n);
    } else {
      little ? Decode<std::int32_t, true>(out, n) : Decode<std::int32_t, false>(out, n);
    }
  }

  // Reads unaligned bytes with memcpy and byte-swaps when the file's byte order differs from the
  // host's. Integers scale to [-1, 1): int16 -32768 becomes -1.0 and 16384 becomes 0.5.
  template <class T, bool Little>
  static float Sample(const unsigned char* p) {
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (Little != (std::endian::native == std::endian::little)) u = std::byteswap(u);
    if constexpr (std::is_same_v<T, float>) {
      float v = std::bit_cast<float>(u);
      // Garbage in a float track must not blow up the level measure or the recogniser.
      if (!std::isfinite(v) || std::fabs(v) > 1e6f) return 0.0f;
      return v;
    } else if constexpr (sizeof(T) == 2) {
      return static_cast<float>(static_cast<std::int16_t>(u)) / 32768.0f;
    } else {
      return static_cast<float>(static_cast<std::int32_t>(u)) / 2147483648.0f;
    }
  }

  template <class T, bool Little>
  void Decode(float* out, std::size_t n) const {
    const unsigned char* p = raw.get();
    if (channels == 1) {
      for (std::size_t f = 0; f < n; ++f, p += sizeof(T)) out[f] = Sample<T, Little>(p);
      return;
    }
    const float inv = 1.0f / static_cast<float>(channels);
    for (std::size_t f = 0; f < n; ++f) {
      float sum = 0;
      for (int c = 0; c < channels; ++c, p += sizeof(T)) sum += Sample<T, Little>(p);
      out[f] = sum * inv;
    }
  }
};

// The outcome of opening a reader: an error, no audio (nullopt), or a source positioned at the
// first sample byte.
using Opened = quillon::Result<std::optional<Source>>;

// A system failure while walking the header is reported as such rather than as a cut file.
quillon::Error ReadError(const std::string& path, int err) {
  return Fault(KindIO, path, "read", SystemError(err));
}

// Reads (or, without `dst`, skips) exactly n bytes of a header. Nothing when they all came; else
// what opening the file ends with: the "io"/"read" error of a system failure, and for a file that
// ends first the "format" error `if_short`, or no audio when `if_short` is empty.
std::optional<Opened> ReadExact(BufReader& r, void* dst, std::uint64_t n, const std::string& path,
                                std::string_view if_short) {
  // Without dst the bytes are skipped, which also lets a header walk step over chunks larger than
  // any buffer.
  const std::uint64_t got = dst != nullptr ? r.Read(dst, static_cast<std::size_t>(n)) : r.Skip(n);
  if (got == n) return std::nullopt;
  if (r.err() != 0) return Fail(ReadError(path, r.err()));
  // An empty `if_short` means running out of data here leaves a file with no audio, not a broken
  // one.
  if (if_short.empty()) return Opened(std::optional<Source>());
  return Fail(Fault(KindFormat, path, std::string(if_short)));
}

// The audio description of a CAF "desc" chunk body (at least 32 bytes), checked.
quillon::Result<Source> ParseCAFDesc(const unsigned char* body, const std::string& path) {
  const caf::Description d = caf::ParseDescription(body);
  const double rate = d.sampleRate;
  const std::string_view format = d.Format();
  const std::uint32_t bytes_per_packet = d.bytesPerPacket;
  const std::uint32_t frames_per_packet = d.framesPerPacket;
  const std::uint32_t channels = d.channelsPerFrame;
  const std::uint32_t bits = d.bitsPerChannel;
  const bool is_float = d.IsFloat();
  auto unsupported = [&](std::string detail) {
    return Fail(Fault(KindUnsupported, path, std::move(detail)));
  };
  if (format != "lpcm")
    return unsupported(fmt::format("CAF format {} (only linear PCM)", text::Quote(format)));
  // The rate must be a whole number in range; NaN fails, since every comparison with it is false.
  if (!(rate >= 8000 && rate <= 192000 && rate == std::floor(rate))) {
    return unsupported(fmt::format("sample rate {}", FormatFloat(rate)));
  }
  if (channels < 1 || channels > 8) return unsupported(fmt::format("{} channels", channels));
  if (frames_per_packet != 1) return unsupported(fmt::format("{} frames per packet", frames_per_packet));
  if (is_float ? bits != 32 : bits != 16 && bits != 32) {
    return unsupported(fmt::format("sample format float={} bits={}", is_float, bits));
  }
  // The packet size must fit the rest: 2 channels of 16 bits need 4 bytes.
  if (bytes_per_packet != channels * bits / 8) {
    return unsupported(
        fmt::format("{} bytes per packet for {} channels of {} bits", bytes_per_packet, channels, bits));
  }
  Source src;
  src.rate = static_cast<int>(rate);
  src.channels = static_cast<int>(channels);
  src.bits = static_cast<int>(bits);
  src.is_float = is_float;
  src.little = d.IsLittleEndian();
  src.frameSize = channels * bits / 8;
  return src;
}

// The audio format of a WAV "fmt " chunk body (4,097 bytes, those that never arrived zero), checked.
quillon::Result<Source> ParseWAVFmt(const unsigned char* d, std::uint32_t size, const std::string& path) {
  std::uint16_t tag = LE16(d);
  const std::uint16_t channels = LE16(d + 2);
  const std::uint32_t rate = LE32(d + 4);
  const std::uint16_t block_align = LE16(d + 12);
  const std::uint16_t bits = LE16(d + 14);
  // With tag 0xFFFE and a chunk long enough, the tag at offset 24 takes its place, so such a chunk
  // is judged by that inner tag.
  if (tag == 0xFFFE && size >= 26) tag = LE16(d + 24);
  auto unsupported = [&](std::string detail) {
    return Fail(Fault(KindUnsupported, path, std::move(detail)));
  };
  if (rate < 8000 || rate > 192000) return unsupported(fmt::format("sample rate {}", rate));
  if (channels < 1 || channels > 8) return unsupported(fmt::format("{} channels", channels));
  const bool is_float = tag == 3 && bits == 32;
  const bool is_int = tag == 1 && (bits == 16 || bits == 32);
  if (!is_float && !is_int) return unsupported(fmt::format("WAV format tag {} with {} bits", tag, bits));
  // The block must fit the rest: mono 16-bit needs an align of 2, and it becomes frameSize.
  if (block_align != channels * bits / 8) {
    return unsupported(
        fmt::format("WAV block align {} for {} channels of {} bits", block_align, channels, bits));
  }
  Source src;
  src.rate = static_cast<int>(rate);
  src.channels = channels;
  src.bits = bits;
  src.is_float = is_float;
  src.little = true;
  src.frameSize = block_align;
  return src;
}

// Checks the file header, then walks the chunks: desc is parsed, data ends the walk with the
// Source, and any other chunk is skipped.
Opened OpenCAF(BufReader& r, const std::string& path) {
  unsigned char h[caf::kChunkHeaderBytes];
  if (auto stop = ReadExact(r, h, caf::kFileHeaderBytes, path, "CAF header cut short"))
    return std::move(*stop);
  if (!caf::IsCAF(h) || caf::Version(h) != 1) {
    return Fail(Fault(KindFormat, path, "not a CAF version 1 file"));
  }
  std::optional<Source> desc;
  for (;;) {
    // A header cut off after the description is a recording whose data has not started.
    if (auto stop = ReadExact(r, h, caf::kChunkHeaderBytes, path,
                              desc ? "" : "CAF without audio description chunk")) {
      return std::move(*stop);
    }
    const caf::ChunkHeader chunk = caf::ParseChunkHeader(h);
    const std::string_view type = chunk.Type();
    const std::int64_t size = chunk.size;
    if (type == "desc") {
      // The body must hold a full description and fit the 4096-byte stack buffer below.
      if (size < static_cast<std::int64_t>(caf::kDescriptionBytes) || size > 4096) {
        return Fail(Fault(KindFormat, path, fmt::format("bad CAF desc chunk size {}", size)));
      }
      unsigned char d[4096];
      if (auto stop = ReadExact(r, d, static_cast<std::uint64_t>(size), path, "CAF desc chunk cut short")) {
        return std::move(*stop);
      }
      auto parsed = ParseCAFDesc(d, path);
      if (!parsed) return Fail(parsed.error());
      desc = std::move(*parsed);
    } else if (type == "data") {
      if (!desc) return Fail(Fault(KindFormat, path, "CAF data chunk before desc"));
      unsigned char edits[caf::kEditCountBytes];
      // A file cut inside the edit count has no audio rather than a broken header.
      if (auto stop = ReadExact(r, edits, caf::kEditCountBytes, path, "")) return std::move(*stop);
      // The limit comes from the data chunk's size, so read stops at the end of the declared
      // samples.
      desc->dataBytes = caf::DeclaredSampleBytes(size);
      desc->limit = desc->dataBytes;
      return desc;
    } else {
      // A chunk of unknown length can't be stepped over, so only data may have one.
      if (size < 0) {
        return Fail(Fault(KindFormat, path,
                          fmt::format("CAF chunk {} with unknown length before data", text::Quote(type))));
      }
      // Once desc is known, a cut chunk means a recording with no audio yet; before it, the file
      // is malformed.
      const std::string cut = desc ? "" : fmt::format("CAF chunk {} cut short", text::Quote(type));
      if (auto stop = ReadExact(r, nullptr, static_cast<std::uint64_t>(size), path, cut))
        return std::move(*stop);
    }
  }
}

Opened OpenWAV(BufReader& r, const std::string& path) {
  unsigned char h[12];
  if (auto stop = ReadExact(r, h, 12, path, "WAV header cut short")) return std::move(*stop);
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) {
    return Fail(Fault(KindFormat, path, "not a RIFF/WAVE file"));
  }
  std::optional<Source> fmt_;
  for (;;) {
    if (auto stop = ReadExact(r, h, 8, path, fmt_ ? "" : "WAV without fmt chunk")) return std::move(*stop);
    const std::string_view id(reinterpret_cast<const char*>(h), 4);
    const std::uint32_t size = LE32(h + 4);
    if (id == "fmt ") {
      if (size < 16 || size > 4096)
        return Fail(Fault(KindFormat, path, fmt::format("bad WAV fmt chunk size {}", size)));
      // One byte beyond the 4096 maximum holds the pad of an odd-sized chunk; zero-filled so
      // absent bytes read as 0.
      unsigned char d[4097] = {};
      // Only the pad byte may be missing without harm; bytes that never arrived read as 0.
      if (auto stop = ReadExact(r, d, size + (size & 1), path, "WAV fmt chunk cut short");
          stop && (r.err() != 0 || size % 2 == 0)) {
        return std::move(*stop);
      }
      auto parsed = ParseWAVFmt(d, size, path);
      if (!parsed) return Fail(parsed.error());
      fmt_ = std::move(*parsed);
    } else if (id == "data") {
      if (!fmt_) return Fail(Fault(KindFormat, path, "WAV data chunk before fmt"));
      // A size of 0 or 0xFFFFFFFF is taken as undeclared (-1), so samples are read to the end of
      // the file.
      fmt_->dataBytes = size == 0 || size == 0xFFFFFFFFu ? -1 : static_cast<std::int64_t>(size);
      fmt_->limit = fmt_->dataBytes;
      return fmt_;
    } else {
      // Skips the body and its pad byte, widened to 64 bits so that size 0xFFFFFFFF plus 1 does
      // not wrap.
      if (auto stop = ReadExact(r, nullptr, std::uint64_t{size} + (size & 1), path,
                                fmt_ ? "" : "WAV chunk cut short")) {
        return std::move(*stop);
      }
    }
  }
}

// Reads the magic straight from the descriptor, then rewinds. The BufReader has read nothing yet,
// so the header walk starts at byte 0; the match ignores case.
Opened OpenSource(int fd, BufReader& r, const std::string& path) {
  char magic[4];
  const auto got = io::ReadFull(fd, magic, sizeof magic);
  if (!got) return Fail(ReadError(path, io::ErrnoOf(got.error())));
  if (*got < sizeof magic) return Fail(Fault(KindFormat, path, "file shorter than a header"));
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(Fault(KindIO, path, "seek", SystemError(errno)));
  const std::string lower = text::AsciiLower(std::string_view(magic, sizeof magic));
  if (lower == "caff") return OpenCAF(r, path);
  if (lower == "riff") return OpenWAV(r, path);
  return Fail(Fault(KindFormat, path, "neither CAF nor WAV"));
}

// True when any 0.4 s block's mean square exceeds kAudible.
bool HasAudible(std::span<const float> samples) {
  for (double ms : BlockMeanSquares(samples)) {
    if (ms > kAudible) return true;
  }
  return false;
}

}  // namespace

std::string String(Status s) {
  switch (s) {
    case Status::Absent:
      return "absent";
    case Status::Empty:
      return "empty";
    case Status::Silent:
      return "silent";
    case Status::Valid:
      return "valid";
  }
  // Reached only for a value outside the named cases.
  return fmt::format("Status({})", static_cast<int>(s));
}

// A missing file is not an error; a zero-byte file or one whose header ends before the audio is
// Empty; otherwise the audio decides between Silent and Valid.
quillon::Result<Track> Load(const std::string& path) {
  Track t;
  t.Path = path;
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) {
    // Returned before Status is touched, with only Path set.
    if (errno == ENOENT) return t;
    return Fail(Fault(KindIO, path, "open", SystemError(errno)));
  }
  FD fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Fault(KindIO, path, "stat", SystemError(errno)));
  if (S_ISDIR(st.st_mode)) return Fail(Fault(KindFormat, path, "is a directory"));
  // Set before the size check, so zero-byte files and headers with no audio both return Empty.
  t.Status = Status::Empty;
  if (st.st_size == 0) return t;

  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Never larger than the file, and at least one byte here, since a zero-byte file has already
  // returned.
  auto reader = std::make_unique<BufReader>(fd.get(), std::min<std::uint64_t>(kBufferSize, file_size));
  Opened opened = OpenSource(fd.get(), *reader, path);
  if (!opened) return Fail(opened.error());
  if (!opened->has_value()) return t;
  Source& src = **opened;
  // reader and src both live until Load returns, so the pointer stays valid for each read.
  src.r = reader.get();
  t.SourceRate = src.rate;
  t.SourceChannels = src.channels;

  // A failure to make the resampler is reported as an unsupported file.
  auto rs = Resampler::New(src.rate, kTargetRate);
  if (!rs) return Fail(Fault(KindUnsupported, path, rs.error().Text()));

  // Only an estimate for reserve: the declared data size when it fits the file, else the file
  // size. At 48 kHz, mono 16-bit, 960,000 bytes give 480,000 frames, then 160,000 samples plus
  // 1024.
  std::int64_t n = st.st_size;
  if (src.dataBytes >= 0 && src.dataBytes <= st.st_size) n = src.dataBytes;
  std::vector<float> out;
  out.reserve(
      static_cast<std::size_t>(n / static_cast<std::int64_t>(src.frameSize) * kTargetRate / src.rate + 1024));

  // Blocks of 65,536 frames, or fewer when the whole file holds fewer.
  const std::size_t block_frames = std::min<std::uint64_t>(kBlockFrames, file_size / src.frameSize + 1);
  std::unique_ptr<float[]> block(new float[block_frames]);
  for (;;) {
    Source::ReadResult got = src.read(block.get(), block_frames);
    // A read error after the header fails the whole load, dropping the samples so far.
    if (got.err != 0) return Fail(Fault(KindIO, path, "read", SystemError(got.err)));
    rs->Push(std::span<const float>(block.get(), got.frames), out);
    // The last block is pushed before the loop ends, so its frames are not lost.
    if (got.end) break;
  }
  // Flushes what the resampler still holds after the last block.
  rs->Drain(out);
  t.Truncated = src.truncated;
  // A track is empty only when no whole frame was decoded. Frames too few to make one sample at
  // 16 kHz (one or two at 48 kHz) still hold audio: the track is silent, with no samples.
  if (src.frames == 0) return t;
  t.Samples = std::move(out);
  t.Status = HasAudible(t.Samples) ? Status::Valid : Status::Silent;
  return t;
}

// Loads and then levels; a load error is returned as it is.
quillon::Result<Track> Prepare(const std::string& path, bool normalize, double target_dbfs) {
  auto t = Load(path);
  if (!t) return t;
  Level(*t, normalize, target_dbfs);
  return t;
}

// Returns the gain in dB and whether it was applied. Without normalize, or for a track that is not
// Valid, it returns {0, false} and leaves the track untouched. GainDB is stored even for a gain
// too small to apply: 0.3 dB is recorded and gives false.
std::pair<double, bool> Level(Track& t, bool normalize, double target_dbfs) {
  if (!normalize || t.Status != Status::Valid) return {0, false};
  std::vector<double> ms = BlockMeanSquares(t.Samples);
  double gain = GatedSpeechGainDB(ms, target_dbfs);
  t.GainDB = gain;
  if (std::fabs(gain) < kMinGainDB) return {gain, false};
  // Converts dB to an amplitude factor: +6 dB is about 2.
  auto factor = static_cast<float>(std::pow(10.0, gain / 20));
  // Clamping keeps boosted peaks within full scale.
  for (float& s : t.Samples) s = std::clamp(s * factor, -1.0f, 1.0f);
  t.Leveled = true;
  return {gain, true};
}

// Gates in two passes: first drop inaudible blocks, then drop blocks 10 dB below their mean. For
// {0, 0.01, 0.01, 0.0001} the audible mean is about 0.0067 and the gate about 0.00067; 0.0001 is
// dropped, leaving a power of 0.01, an RMS of 0.1 and -20 dBFS. A -23 target then gives -3 dB.
double GatedSpeechGainDB(std::span<const double> block_mean_squares, double target_dbfs) {
  double sum = 0;
  std::size_t n = 0;
  for (double ms : block_mean_squares) {
    if (ms > kAudible) sum += ms, ++n;
  }
  if (n == 0) return 0;
  double gate = kRelativeGate * (sum / static_cast<double>(n));
  double kept = 0;
  std::size_t k = 0;
  for (double ms : block_mean_squares) {
    if (ms > kAudible && ms > gate) kept += ms, ++k;
  }
  if (k == 0) return 0;
  double power = kept / static_cast<double>(k);
  // Also refuses NaN, for which the comparison is false.
  if (!(power > 0)) return 0;
  double level = 20 * std::log10(std::sqrt(power));
  return std::clamp(target_dbfs - level, kMaxCutDB, kMaxBoostDB);
}

// The last block may be shorter and is divided by its own length; no samples give no blocks.
std::vector<double> BlockMeanSquares(std::span<const float> samples) {
  std::vector<double> out;
  out.reserve(samples.size() / kLevelBlock + 1);
  for (std::size_t start = 0; start < samples.size(); start += kLevelBlock) {
    std::size_t end = std::min(samples.size(), start + kLevelBlock);
    double sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    out.push_back(sum / static_cast<double>(end - start));
  }
  return out;
}

// Scientific for exponents below -4 or at or above 6, plain decimal between, each in the shortest
// form that reads back exactly: 44100 gives "44100" and 1e7 gives "1e+07".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  int exp = 0;
  std::string_view e = s.substr(s.find('e') + 1);
  // from_chars does not accept a leading '+', so it is skipped.
  std::from_chars(e.data() + (e[0] == '+' ? 1 : 0), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

}  // namespace quillon::audio

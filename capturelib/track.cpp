/*
 * Turns 32-bit float buffers of any rate and channel count into clamped 16 kHz mono, decides where
 * a track's audio belongs against the time since its first audio, and appends 16-bit little-endian
 * samples to a CAF file. TrackConverter::make builds one converter per input format, and convert
 * is called per buffer in stream order. TrackTime::place returns how many leading frames to drop
 * or how many silent frames to write first. TrackFile appends under its mutex at header + 2 ×
 * frames, syncs to disk at most every kSyncEvery, and close patches the data size and fsyncs.
 */
#include "capturelib/track.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/io/io.h"

namespace quillon::capturelib {

// The ceiling is 32767/32768, so ×32768 never exceeds the int16 maximum: 1.0 → 32767, while -1.0 →
// -32768.
float CaptureAudio::clamp(float x) {
  if (std::isnan(x)) return 0.0f;
  if (x <= -1.0f) return -1.0f;
  if (x > ceiling) return ceiling;
  return x;
}

// lrint rounds to nearest in the default mode, so 0.5 → 16384 and -0.25 → -8192.
std::int16_t CaptureAudio::toInt16(float x) {
  return static_cast<std::int16_t>(std::lrint(static_cast<double>(clamp(x)) * 32768.0));
}

std::string describe(const platform::AudioFormat& f) {
  // The rate as a whole number, any fraction cut off.
  const double rate = std::isfinite(f.sampleRate) ? std::trunc(f.sampleRate) : 0.0;
  return fmt::format("{:.0f}Hz/{}ch", rate, f.channels);
}

std::unique_ptr<TrackConverter> TrackConverter::make(const platform::AudioFormat& input) {
  if (!input.float32 || !(input.sampleRate > 0) || input.channels < 1) return nullptr;
  std::unique_ptr<TrackConverter> c(new TrackConverter(input));
  // At exactly 16 kHz there is no resampler, and convert copies the mixed-down samples.
  if (input.sampleRate == CaptureAudio::sampleRate) return c;
  // The int conversions below need a whole rate that fits an int.
  if (input.sampleRate != std::floor(input.sampleRate) || input.sampleRate > 1e7) return nullptr;
  auto rs =
      audio::Resampler::New(static_cast<int>(input.sampleRate), static_cast<int>(CaptureAudio::sampleRate));
  if (!rs) return nullptr;
  // Primed with zeros so that nothing stays behind in the look-ahead: the stream may stop after
  // any buffer (a restart, the end of the recording) and its last samples must be in the file.
  std::vector<float> prime(static_cast<std::size_t>(rs->Lookahead()), 0.0f);
  std::vector<float> none;
  rs->Push(prime, none);
  c->resampler_.emplace(std::move(*rs));
  return c;
}

std::optional<std::vector<float>> TrackConverter::convert(const platform::AudioBuffer& buffer) {
  const std::int64_t n = buffer.frames;
  if (n <= 0) return std::nullopt;
  // The rate and channel count must match the format given to make, so a format change needs a new
  // converter.
  if (buffer.format.channels != input_.channels || buffer.format.sampleRate != input_.sampleRate) {
    return std::nullopt;
  }
  const std::uint32_t channels = input_.channels;
  // For one channel the interleaved flag does not matter. Interleaved data has one pointer, and
  // planar data has one per channel.
  const bool interleaved = buffer.format.interleaved && channels > 1;
  if (buffer.data.size() != (interleaved ? 1u : channels)) return std::nullopt;
  for (const float* p : buffer.data) {
    if (p == nullptr) return std::nullopt;
  }

  mono_.resize(static_cast<std::size_t>(n));
  if (channels == 1) {
    std::memcpy(mono_.data(), buffer.data[0], static_cast<std::size_t>(n) * sizeof(float));
  } else {
    // Channels are averaged: stereo 0.4 and -0.2 give 0.1.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::int64_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < channels; ++c) {
        sum += interleaved ? buffer.data[0][i * channels + c] : buffer.data[c][i];
      }
      mono_[static_cast<std::size_t>(i)] = scale * sum;
    }
  }

  std::vector<float> out;
  if (resampler_) {
    // This reserves the expected output plus slack: 4800 frames at 48 kHz → 1600 + 64.
    out.reserve(
        static_cast<std::size_t>(CaptureAudio::sampleRate / input_.sampleRate * static_cast<double>(n)) + 64);
    resampler_->Push(mono_, out);
  } else {
    out = mono_;
  }
  if (out.empty()) return std::nullopt;
  // Clamping after resampling keeps the filter's output in range and turns NaN into 0.
  for (float& s : out) s = CaptureAudio::clamp(s);
  return out;
}

// At 16 kHz, 2.0 s with 31000 written expects 32000, so 1000 frames (0.0625 s) are missing and
// returned. With 31500 written, the 500 frames (0.03125 s) are under minSeconds, so 0 is returned.
std::int64_t TrackGap::frames(double elapsedSeconds, double sampleRate, std::int64_t writtenFrames) {
  if (!(sampleRate > 0) || !std::isfinite(elapsedSeconds) || !(elapsedSeconds > 0)) return 0;
  const double expectedReal = std::round(elapsedSeconds * sampleRate);
  // Beyond any gap that is filled: the clock cannot give such a time, and it must not overflow.
  if (!(expectedReal < 9.0e18)) return 0;
  // A track that is ahead gives a negative count, which is below minSeconds, so the result is 0.
  const std::int64_t missing = static_cast<std::int64_t>(expectedReal) - writtenFrames;
  const double seconds = static_cast<double>(missing) / sampleRate;
  if (seconds >= minSeconds && seconds <= maxSeconds) return missing;
  return 0;
}

// ---- TrackTime ----

std::int64_t TrackTime::target(double elapsed) const {
  // NaN or negative time counts as 0. Capping at 1e9 s keeps the product inside int64. For
  // example, 1.5 s with a lead of 200 gives 24200.
  if (!std::isfinite(elapsed) || elapsed < 0) elapsed = 0;
  return static_cast<std::int64_t>(std::llround(std::min(elapsed, 1e9) * CaptureAudio::sampleRate)) + lead_;
}

TrackTime::Plan TrackTime::place(double elapsed, std::int64_t have, std::int64_t n) {
  constexpr double rate = CaptureAudio::sampleRate;
  Plan plan;
  if (n <= 0) return plan;
  if (!started_) {
    started_ = true;
    // lead_ is still 0 here, so a first buffer of 1600 frames at 0.02 s (target 320) gives a head
    // start of 1280. Nothing is dropped or filled.
    lead_ = std::max<std::int64_t>(0, n - static_cast<std::int64_t>(target(elapsed)));
    return plan;
  }
  const std::int64_t limit = target(elapsed);
  const std::int64_t excess = have + n - limit;
  // The slack is 480 frames. With limit 16000, have 15800 and n 1600, the excess is 1400, so 1400
  // frames are dropped and 200 written. This also ends a pending restart.
  if (excess > static_cast<std::int64_t>(aheadSlack * rate)) {
    restarted_ = false;
    plan.drop = std::min(excess, n);
    behindSince_.reset();
    return plan;
  }
  const std::int64_t behind = limit - (have + n);
  if (restarted_) {
    restarted_ = false;
    behindSince_.reset();
    // After a restart the whole shortfall is filled at once, without waiting to settle.
    plan.fill = std::max<std::int64_t>(0, behind);
    return plan;
  }
  if (behind <= static_cast<std::int64_t>(lagAllowed * rate)) {
    behindSince_.reset();
    return plan;
  }
  // Behind: either audio the server still holds is on its way (the track then gains on the clock,
  // however unevenly it arrives), or it was lost. Only a track that stopped gaining for a while
  // has lost some; the silence goes where the held audio ends and the audio of now begins.
  if (!behindSince_ || behind < behindAt_ - static_cast<std::int64_t>(settleGain * rate)) {
    behindSince_ = elapsed;
    behindAt_ = behind;
    return plan;
  }
  // A track still behind 0.5 s after the watch began gets all of its shortfall as silence.
  if (elapsed - *behindSince_ >= settle) {
    plan.fill = behind;
    behindSince_.reset();
  }
  return plan;
}

// ---- TrackFile ----

namespace {

static_assert(audio::caf::kTrackDescription.sampleRate == CaptureAudio::sampleRate);

Status PWriteAll(int fd, const char* data, std::size_t n, std::int64_t offset, const std::string& path) {
  if (auto st = io::WriteAt(fd, std::string_view(data, n), offset); !st) {
    return Fail(Error::FromErrno(io::ErrnoOf(st.error()), "write " + path));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<TrackFile>> TrackFile::create(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. An existing file is truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  const std::string h = audio::caf::TrackHeader();
  // If the header cannot be written, the file is closed and removed, so no headerless track stays
  // behind.
  if (auto st = PWriteAll(fd, h.data(), h.size(), 0, path); !st) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  return std::shared_ptr<TrackFile>(new TrackFile(path, fd));
}

TrackFile::~TrackFile() { (void)close(); }

std::int64_t TrackFile::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

Status TrackFile::writeBytes(const char* data, std::size_t n) {
  if (fd_ < 0) return Fail(Error::FromErrno(EBADF, "write " + path_));
  // The caller holds mu_. frames_ advances only after a whole write, so the next offset is the end
  // of the audio.
  const std::int64_t at = kHeaderBytes + frames_ * 2;
  if (auto st = PWriteAll(fd_, data, n, at, path_); !st) {
    // A partial write would shift every later sample by a byte; cut back to the last whole frame
    // written before this call so that the audio after it stays aligned.
    (void)::ftruncate(fd_, at);
    return st;
  }
  frames_ += static_cast<std::int64_t>(n / 2);
  return {};
}

Status TrackFile::write(std::span<const float> samples) {
  // The bytes are built outside the lock, low byte first, whatever the host's byte order.
  std::vector<char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(CaptureAudio::toInt16(samples[i]));
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  std::lock_guard lk(mu_);
  if (auto st = writeBytes(bytes.data(), bytes.size()); !st) return st;
  return syncIfDue();
}

Status TrackFile::syncIfDue() {
  const auto now = std::chrono::steady_clock::now();
  // lastSync_ starts at construction, so the first sync comes at least 5 s after create. A sync
  // failure is reported, but the frames already written stay.
  if (fd_ < 0 || now - lastSync_ < kSyncEvery) return {};
  lastSync_ = now;
  if (::fdatasync(fd_) != 0) return Fail(Error::FromErrno(errno, "fdatasync " + path_));
  return {};
}

Status TrackFile::writeSilence(std::int64_t n, std::int64_t chunk) {
  if (n <= 0) return {};
  chunk = std::max<std::int64_t>(chunk, 1);
  // A single zero buffer is reused: n 5000 with chunk 1600 writes 1600, 1600, 1600, then 200.
  const std::vector<char> zeros(static_cast<std::size_t>(std::min(n, chunk)) * 2, '\0');
  std::lock_guard lk(mu_);
  for (std::int64_t left = n; left > 0;) {
    const std::int64_t now = std::min(left, chunk);
    if (auto st = writeBytes(zeros.data(), static_cast<std::size_t>(now) * 2); !st) return st;
    left -= now;
  }
  return syncIfDue();
}

Status TrackFile::close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  const auto size = audio::caf::DataSizeField(frames_ * 2);
  Status st = PWriteAll(fd_, size.data(), size.size(), audio::caf::kTrackDataSizeOffset, path_);
  if (st && ::fsync(fd_) != 0) st = Fail(Error::FromErrno(errno, "fsync " + path_));
  // The descriptor is closed and marked closed even after a failure, so a second close or the
  // destructor does nothing. The first error is the one returned.
  if (::close(fd_) != 0 && st) st = Fail(Error::FromErrno(errno, "close " + path_));
  fd_ = -1;
  return st;
}

}  // namespace quillon::capturelib

#pragma once
// The one track format of the system and the pieces that produce it: the sample rules, the
// converter from any 32-bit float input to 16 kHz mono, the size of a gap to fill, and the CAF
// track file.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capturelib/platform/platform.h"
#include "common/error/error.h"
#include "core/audio/caf.h"
#include "core/audio/resampler.h"

namespace quillon::capturelib {

struct CaptureAudio {
  static constexpr double sampleRate = 16000.0;
  static constexpr platform::AudioFormat workFormat{16000.0, 1, true, false};
  static constexpr float ceiling = 32767.0f / 32768.0f;
  // NaN → 0; at or below -1 → -1; above the ceiling → the ceiling.
  static float clamp(float x);
  // A clamped sample as the 16-bit value written to a track.
  static std::int16_t toInt16(float x);
};

// "48000Hz/2ch".
std::string describe(const platform::AudioFormat& f);

// Turns the buffers of one input format into 16 kHz mono, clamped. Keeps the resampler's state
// between calls, so one converter must see the buffers of one stream in order. Resampling is
// causal (no look-ahead): every sample handed in comes out at once, delayed by the filter, and
// after n input frames exactly ceil(n x 16000 / rate) frames have come out.
class TrackConverter {
 public:
  // Nothing for a format that is not 32-bit float, has no rate or channel, or whose rate has no
  // converter to 16 kHz (a fractional rate, or one whose ratio needs too many filter phases).
  static std::unique_ptr<TrackConverter> make(const platform::AudioFormat& input);

  const platform::AudioFormat& inputFormat() const { return input_; }
  // Nothing for an empty buffer, one of another rate or channel count, one without float data,
  // or a conversion that produced no frame.
  std::optional<std::vector<float>> convert(const platform::AudioBuffer& buffer);

 private:
  explicit TrackConverter(const platform::AudioFormat& input) : input_(input) {}
  platform::AudioFormat input_;
  std::optional<audio::Resampler> resampler_;  // none at 16 kHz
  std::vector<float> mono_;
};

struct TrackGap {
  static constexpr double minSeconds = 0.05;
  static constexpr double maxSeconds = 14400.0;
  // Frames of silence that bring a track holding writtenFrames up to elapsedSeconds of audio; 0
  // for a gap under minSeconds, over maxSeconds, negative, or without a usable time or rate.
  static std::int64_t frames(double elapsedSeconds, double sampleRate, std::int64_t writtenFrames);
};

// A track file being written: CAF version 1, a "desc" chunk (16 kHz, linear PCM, 16-bit signed
// little-endian, mono) and the "data" chunk last, whose size stays -1 (up to the end of the file)
// until the file is closed. Every write goes to the operating system at once, so the file's size
// tells how much audio arrived.
class TrackFile {
 public:
  static Result<std::shared_ptr<TrackFile>> create(const std::string& path);
  // Closes the file when still open.
  ~TrackFile();

  // Appends the samples (clamped on the way). A failed write leaves the file as it was before it.
  Status write(std::span<const float> samples);
  // Appends n frames of digital silence, in writes of at most chunk frames; the frames written
  // before a failure stay.
  Status writeSilence(std::int64_t n, std::int64_t chunk);
  std::int64_t frames() const;
  double sampleRate() const { return CaptureAudio::sampleRate; }
  const std::string& path() const { return path_; }
  // Writes the data chunk's size and flushes the file to disk.
  Status close();

  static constexpr std::int64_t kHeaderBytes = audio::caf::kTrackHeaderBytes;

 private:
  TrackFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Status writeBytes(const char* data, std::size_t n);

  std::string path_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::int64_t frames_ = 0;
};

}  // namespace quillon::capturelib

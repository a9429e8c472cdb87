#pragma once
// The one track format of the system and the pieces that produce it: the sample rules, the
// converter from any 32-bit float input to 16 kHz mono, the size of a gap to fill, and the CAF
// track file.
#include <chrono>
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

// The time bookkeeping of one track. Sample k of a track belongs to the moment (its first audio +
// k / rate), so a track holds exactly the time that has passed since its first audio, plus the
// head start of its first buffer (which arrived holding audio recorded before it). Every buffer is
// placed against that clock before it is written: one that would put the track ahead (late audio
// after a fill, a burst after a stall that was already filled) loses its leading frames; one that
// leaves the track behind for longer than a catch-up takes (audio the sound server dropped) gets
// silence before it. Times are seconds since the track's first audio.
class TrackTime {
 public:
  static constexpr double aheadSlack = 0.03;  // seconds a track may run ahead before it is cut
  static constexpr double lagAllowed = 0.3;   // seconds a track may trail without a fill
  static constexpr double settle = 0.5;       // seconds a trailing track gets to catch up
  static constexpr double settleGain = 0.05;  // seconds it must gain meanwhile to be catching up
  static constexpr double reportAfter = 0.5;  // fills from this length on are logged

  struct Plan {
    std::int64_t drop = 0;  // leading frames of the buffer not written
    std::int64_t fill = 0;  // frames of silence written before it
  };
  // A buffer of n frames arrives `elapsed` seconds after the track's first audio, with `have`
  // frames in the track. The first buffer sets the head start.
  Plan place(double elapsed, std::int64_t have, std::int64_t n);
  // The stream behind the track starts again after a gap fill: its first buffer is placed as the
  // track's very first was, ending its head start after the moment it arrives.
  void restarted() { restarted_ = true; }
  // The frames a track should hold `elapsed` seconds after its first audio.
  std::int64_t target(double elapsed) const;
  bool started() const { return started_; }
  std::int64_t lead() const { return lead_; }

 private:
  bool started_ = false;
  bool restarted_ = false;
  std::int64_t lead_ = 0;
  std::optional<double> behindSince_;  // since when the track trails without gaining
  std::int64_t behindAt_ = 0;          // by how much it trailed then
};

// A track file being written: CAF version 1, a "desc" chunk (16 kHz, linear PCM, 16-bit signed
// little-endian, mono) and the "data" chunk last, whose size stays -1 (up to the end of the file)
// until the file is closed. Every write goes to the operating system at once, so the file's size
// tells how much audio arrived; and every few seconds the data goes to the disk itself, so that a
// machine that crashes (or a file system that fails) takes at most those seconds of the recording,
// and a disk that cannot keep the audio says so while the recording runs.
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
  static constexpr std::chrono::seconds kSyncEvery{5};

 private:
  TrackFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Status writeBytes(const char* data, std::size_t n);
  Status syncIfDue();

  std::string path_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::int64_t frames_ = 0;
  std::chrono::steady_clock::time_point lastSync_ = std::chrono::steady_clock::now();
};

}  // namespace quillon::capturelib

#pragma once
// One recording: the system audio into audio/system.caf, the microphone into audio/mic.caf, and
// the recording record in .brindle/recording/meta.json. Everything it has to report goes to its
// log sink as one line; the capture program sorts those lines by their first words, so their texts
// are part of the interface.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capturelib/meta.h"
#include "capturelib/platform/platform.h"
#include "capturelib/rules.h"
#include "capturelib/track.h"
#include "common/error/error.h"

namespace quillon::capturelib {

// The recorder's own failures, found with As<RecorderError>; the error's text is the description
// that meta.json shows after a failed start.
struct RecorderError {
  enum class Case { noDisplay, micFormatUnavailable, screenPermissionRequired };
  Case kind;
  static constexpr std::string_view kTypeName = "capturelib.RecorderError";
  static Error make(Case kind);
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  using Logger = std::function<void(const std::string&)>;

  // Touches no file and starts nothing.
  static std::shared_ptr<Recorder> create(std::shared_ptr<platform::Platform> platform,
                                          std::string sessionDir, Logger logger);

  // Folders, meta.json "recording", permissions, the system audio (its failure fails the start),
  // then the microphone (its failure only adds a warning).
  Status start();
  // Closes both tracks and writes meta.json "recorded"; fails only when that write fails. A second
  // call returns at once.
  Status stop();

  // The record: see meta.h. markFailed is for a start that failed.
  void markFailed(const Error& err);
  void appendWarning(const std::string& text);

  // For the watchdog.
  MicPeakMeter& micPeaks() { return micPeaks_; }
  std::optional<std::int64_t> micTrackBytes();
  struct DiagnosticState {
    bool running = false;
    bool hasInput = false;
    std::optional<std::int64_t> bytes;
  };
  DiagnosticState diagnosticState();
  std::string diagnosticLine();
  // The first half of a microphone rebuild; true when the microphone was taken down.
  bool stopMicrophoneForRestart(bool stalled);
  // The second half: fills the microphone's gap, then builds and starts a new engine.
  void startMicrophoneAfterRestart();
  // Stops the stream, fills the system track's gap, starts a new stream. True when it runs again
  // (or the recorder is stopping).
  bool restartSystemAudioChecked();

  const std::string& sessionDir() const { return sessionDir_; }
  const std::string& metaPath() const { return metaPath_; }
  double startedUptime() const { return startedUptime_.load(); }

 private:
  Recorder(std::shared_ptr<platform::Platform> platform, std::string sessionDir, Logger logger);

  Status startSystemCapture();
  Status startMicCapture();
  Status installMicTap(const std::shared_ptr<platform::MicEngine>& engine);
  void observeConfigurationChanges(const std::shared_ptr<platform::MicEngine>& engine);
  void onConfigurationChange(const std::weak_ptr<platform::MicEngine>& engine);
  void takeDownEngine(const std::shared_ptr<platform::MicEngine>& engine);
  void onTap(std::uint64_t generation, const platform::AudioBuffer& buffer);
  void onSamples(std::uint64_t generation, const platform::SampleBuffer& buffer);
  void onStreamError(std::uint64_t generation, const Error& err);
  // The time bookkeeping of one track (see TrackTime); its mutex also orders the track's writes
  // and gap fills.
  struct TrackClock {
    std::mutex mu;
    TrackTime time;
  };
  void fillGap(TrackFile& file, std::optional<double> offset, std::string_view track);
  // Brings a track that trails at the end of the recording up to its length then.
  void fillToEnd(TrackFile& file, std::optional<double> offset, double stoppedAt, std::string_view track);
  // Writes converted audio that arrived now, placed against the track's clock.
  void writeTrack(TrackFile& file, TrackClock& clock, std::optional<double> offset,
                  const std::vector<float>& samples, std::string_view track);

  Status writeMetadata();
  void setTrackOffset(std::string_view track);
  std::optional<double> trackOffset(std::string_view track);
  double sinceStart();
  void log(const std::string& line) const { logger_(line); }

  const std::shared_ptr<platform::Platform> platform_;
  const std::string sessionDir_;
  const std::string audioDir_, micPath_, systemPath_, metaDir_, metaPath_;
  const Logger logger_;

  // The objects the platform's threads reach. Callbacks copy what they need under fieldsMu_ and
  // work on their copies, so a stop or restart that replaces a field never ends an object still in
  // use; the mutex is never held across a platform call.
  std::mutex fieldsMu_;
  std::shared_ptr<platform::SystemStream> stream_;
  std::uint64_t streamGeneration_ = 0;  // the stream whose buffers are taken; 0 none
  std::shared_ptr<TrackFile> systemFile_;
  std::shared_ptr<TrackConverter> systemConverter_;
  std::shared_ptr<platform::MicEngine> audioEngine_;
  std::uint64_t tapGeneration_ = 0;  // the tap whose buffers are taken; 0 none
  std::shared_ptr<TrackFile> micFile_;
  std::optional<platform::AudioFormat> micFileFormat_;
  std::shared_ptr<TrackConverter> micConverter_;
  std::unique_ptr<platform::Subscription> configurationObserver_;
  std::uint64_t lastGeneration_ = 0;

  TrackClock micClock_, systemClock_;
  MicPeakMeter micPeaks_;
  std::atomic<bool> stopping_{false};
  // Set with the offsets, so that the audio threads skip stateLock once their track has one.
  std::atomic<bool> hasMicOffset_{false};
  std::atomic<bool> hasSystemOffset_{false};
  std::atomic<double> startedUptime_{0};

  // stateLock before metaWriteLock, never the other way round.
  std::mutex stateLock_;
  std::mutex metaWriteLock_;
  SessionMeta metadata_;
};

}  // namespace quillon::capturelib

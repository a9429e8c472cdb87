/*
 * Records a session's system audio and microphone into two track files under the session's audio
 * folder and keeps a meta.json record of state, times, per-track start offsets and warnings. start
 * creates the folders, writes the "recording" state, checks permissions, then starts the system
 * stream and the microphone engine; a microphone failure only adds a warning. Each stream and tap
 * is stamped with a generation from one shared counter, and callbacks compare it with
 * streamGeneration_ or tapGeneration_ under fieldsMu_, so buffers of a replaced or removed source
 * are dropped. writeTrack places buffers on each track's time line, and the watchdog methods and
 * stop fill the gaps left by restarts and the end with silence.
 */
#include "capturelib/recorder.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "core/store/files.h"
#include "core/store/fs.h"
#include "core/store/path.h"

namespace quillon::capturelib {

using platform::AudioFormat;
using platform::MicEngine;

namespace {

// Frames per buffer requested from the microphone tap.
constexpr std::int64_t kTapBufferFrames = 4096;

// The switch covers every case; the final return only answers a value outside the enum.
const char* Description(RecorderError::Case kind) {
  switch (kind) {
    case RecorderError::Case::noDisplay:
      return "No display found";
    case RecorderError::Case::micFormatUnavailable:
      return "Could not create the microphone audio format";
    case RecorderError::Case::screenPermissionRequired:
      return "Screen & System Audio permission is required. Enable Brindle in System Settings → Privacy & "
             "Security → Screen & System Audio Recording, then restart Brindle.";
  }
  return "Recorder error";
}

// False for any error that carries no RecorderError, so other failures never match a case.
bool IsCase(const Error& err, RecorderError::Case kind) {
  const RecorderError* e = As<RecorderError>(err);
  return e != nullptr && e->kind == kind;
}

// lstat does not follow links, so a symbolic link to a folder counts as no folder.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error RecorderError::make(Case kind) { return Error::With(RecorderError{kind}, Description(kind)); }

// A missing logger becomes a no-op so every log call can skip the check. The recorder must live in
// a shared_ptr because its callbacks capture weak_from_this.
std::shared_ptr<Recorder> Recorder::create(std::shared_ptr<platform::Platform> platform,
                                           std::string sessionDir, Logger logger) {
  if (!logger) logger = [](const std::string&) {};
  return std::shared_ptr<Recorder>(
      new Recorder(std::move(platform), std::move(sessionDir), std::move(logger)));
}

Recorder::Recorder(std::shared_ptr<platform::Platform> platform, std::string sessionDir, Logger logger)
    : platform_(std::move(platform)),
      sessionDir_(std::move(sessionDir)),
      audioDir_(store::JoinPath({sessionDir_, "audio"})),
      micPath_(store::JoinPath({audioDir_, "mic.caf"})),
      systemPath_(store::JoinPath({audioDir_, "system.caf"})),
      metaDir_(store::JoinPath({sessionDir_, ".brindle", "recording"})),
      metaPath_(store::JoinPath({metaDir_, "meta.json"})),
      logger_(std::move(logger)) {
  // Set here so sinceStart means something before start; start sets it again once the folders
  // exist.
  startedUptime_ = platform_->uptime();
  metadata_.startedAt = formatUtc(platform_->wallNow());
}

// Clamped at zero, so offsets and durations are never negative.
double Recorder::sinceStart() { return std::max(0.0, platform_->uptime() - startedUptime_.load()); }

// ---- start and stop ----

Status Recorder::start() {
  store::OSFS fs;
  // Folders are private to the user (0700); on failure start returns before any state is written.
  if (auto st = fs.MkdirAll(audioDir_, 0700); !st) return st;
  if (auto st = fs.MkdirAll(metaDir_, 0700); !st) return st;
  startedUptime_ = platform_->uptime();
  {
    // Metadata is changed and written under stateLock_, the same lock setTrackOffset,
    // appendWarning and markFailed use.
    std::lock_guard lk(stateLock_);
    metadata_.state = "recording";
    if (auto st = writeMetadata(); !st) return st;
  }

  // The request's answer is not awaited; whether the microphone works shows when its engine
  // starts.
  if (platform_->microphoneAuthorization() == platform::kMicNotDetermined) {
    platform_->requestMicrophoneAccess();
  }
  // requestScreenCapture runs only when access is not already granted.
  if (!platform_->screenCaptureAllowed() && !platform_->requestScreenCapture()) {
    return Fail(RecorderError::make(RecorderError::Case::screenPermissionRequired));
  }
  // Without system audio the start fails; the microphone below is optional.
  if (auto st = startSystemCapture(); !st) return st;
  if (auto st = startMicCapture(); !st) {
    const std::string text = "Microphone unavailable; only system audio was recorded: " + st.error().Text();
    {
      std::lock_guard lk(stateLock_);
      metadata_.warnings.push_back(text);
      (void)writeMetadata();
    }
    log("Warning: " + text);
  }
  log("Recording started");
  return {};
}

Status Recorder::startSystemCapture() {
  auto displays = platform_->displays();
  if (!displays) return Fail(displays.error());
  if (displays->empty()) return Fail(RecorderError::make(RecorderError::Case::noDisplay));

  std::uint64_t generation;
  {
    std::lock_guard lk(fieldsMu_);
    // The counter is shared with the taps, so no stream and tap get the same number; 0 is written
    // elsewhere to mean no current source.
    generation = ++lastGeneration_;
  }
  // Handlers hold only a weak pointer, so they neither keep the recorder alive nor act after it is
  // gone.
  std::weak_ptr<Recorder> weak = weak_from_this();
  platform::StreamHandlers handlers;
  handlers.samples = [weak, generation](const platform::SampleBuffer& b) {
    if (auto self = weak.lock()) self->onSamples(generation, b);
  };
  handlers.stoppedWithError = [weak, generation](const Error& err) {
    if (auto self = weak.lock()) self->onStreamError(generation, err);
  };
  auto made = platform_->makeSystemStream(displays->front(), std::move(handlers));
  if (!made) return Fail(made.error());
  std::shared_ptr<platform::SystemStream> stream = std::move(*made);
  {
    std::lock_guard lk(fieldsMu_);
    // Published before start, so buffers delivered while start runs already pass the generation
    // check and stop can reach a stream whose start failed.
    stream_ = stream;
    streamGeneration_ = generation;
  }
  return stream->start();
}

Status Recorder::startMicCapture() {
  std::shared_ptr<MicEngine> engine = platform_->makeMicEngine();
  {
    std::lock_guard lk(fieldsMu_);
    audioEngine_ = engine;
  }
  const AudioFormat input = engine->outputFormat();
  // A zero rate or no channel means the engine has no usable input.
  if (!(input.sampleRate > 0) || input.channels < 1) {
    return Fail(RecorderError::make(RecorderError::Case::micFormatUnavailable));
  }
  auto file = TrackFile::create(micPath_);
  {
    std::lock_guard lk(fieldsMu_);
    // The work format is set even when the file could not be made, but onTap also needs micFile_,
    // so nothing is written then.
    micFileFormat_ = CaptureAudio::workFormat;
    if (file) micFile_ = *file;
  }
  if (!file) return Fail(file.error());
  if (auto st = installMicTap(engine); !st) return st;
  // The observer is registered before start so a configuration change during start still
  // reattaches the tap.
  observeConfigurationChanges(engine);
  return engine->start();
}

Status Recorder::installMicTap(const std::shared_ptr<MicEngine>& engine) {
  std::uint64_t generation;
  {
    std::lock_guard lk(fieldsMu_);
    // An unset format means stop or a restart teardown cleared the track; returning success leaves
    // the tap off without reporting an error.
    if (!micFileFormat_) return {};
  }
  const AudioFormat f = engine->outputFormat();
  const AudioFormat hardware = engine->inputFormat();
  std::shared_ptr<TrackConverter> converter;
  // During a device change the output and hardware rates can differ; then no converter is made and
  // the micFormatUnavailable case tells onConfigurationChange to wait.
  if (f.sampleRate > 0 && f.channels >= 1 && f.sampleRate == hardware.sampleRate) {
    converter = TrackConverter::make(f);
  }
  if (!converter) return Fail(RecorderError::make(RecorderError::Case::micFormatUnavailable));
  {
    std::lock_guard lk(fieldsMu_);
    micConverter_ = converter;
    // The new generation is set before installTap, so from here buffers of any earlier tap are
    // rejected.
    generation = ++lastGeneration_;
    tapGeneration_ = generation;
  }
  std::weak_ptr<Recorder> weak = weak_from_this();
  auto refused =
      engine->installTap(kTapBufferFrames, f, [weak, generation](const platform::AudioBuffer& buffer) {
        if (auto self = weak.lock()) self->onTap(generation, buffer);
      });
  if (refused) {
    {
      std::lock_guard lk(fieldsMu_);
      // Cleared only if no later tap took its place meanwhile.
      if (tapGeneration_ == generation) tapGeneration_ = 0;
    }
    log("Microphone tap refused: " + *refused);
    return Fail(RecorderError::make(RecorderError::Case::micFormatUnavailable));
  }
  log("Microphone tap: " + describe(f) + " → " + describe(CaptureAudio::workFormat));
  return {};
}

void Recorder::observeConfigurationChanges(const std::shared_ptr<MicEngine>& engine) {
  std::weak_ptr<Recorder> weak = weak_from_this();
  std::weak_ptr<MicEngine> weakEngine = engine;
  auto token = engine->observeConfigurationChanges([weak, weakEngine] {
    if (auto self = weak.lock()) self->onConfigurationChange(weakEngine);
  });
  // The previous subscription is moved out and destroyed at the end of the method, outside
  // fieldsMu_.
  std::unique_ptr<platform::Subscription> old;
  {
    std::lock_guard lk(fieldsMu_);
    old = std::move(configurationObserver_);
    configurationObserver_ = std::move(token);
  }
}

void Recorder::onConfigurationChange(const std::weak_ptr<MicEngine>& weakEngine) {
  std::shared_ptr<MicEngine> engine = weakEngine.lock();
  // A change notice during or after stop must not reattach the tap.
  if (!engine || stopping_) return;
  log("Audio configuration changed; reattaching microphone");
  engine->removeTap();
  {
    std::lock_guard lk(fieldsMu_);
    tapGeneration_ = 0;
  }
  // Rates still differing means the rebuild is not finished; a later notice is expected to
  // reattach.
  if (engine->outputFormat().sampleRate != engine->inputFormat().sampleRate) {
    log("Microphone format still changing; waiting for the rebuild");
    return;
  }
  Status st = installMicTap(engine);
  // The engine is restarted only when the change stopped it.
  if (st && !engine->isRunning()) st = engine->start();
  if (!st) {
    if (IsCase(st.error(), RecorderError::Case::micFormatUnavailable)) {
      log("Microphone format still changing; waiting for the rebuild");
    } else {
      log("Could not reattach the microphone: " + st.error().Text());
    }
  }
}

void Recorder::takeDownEngine(const std::shared_ptr<MicEngine>& engine) {
  std::unique_ptr<platform::Subscription> observer;
  {
    std::lock_guard lk(fieldsMu_);
    observer = std::move(configurationObserver_);
  }
  // The observer is dropped first so no change notice reattaches a tap while the engine is taken
  // down; the tap goes before the engine stops.
  observer.reset();
  if (engine) {
    engine->removeTap();
    engine->stop();
  }
  std::lock_guard lk(fieldsMu_);
  tapGeneration_ = 0;
}

Status Recorder::stop() {
  // Only the first call does the work; later calls succeed at once. The flag also turns every
  // callback and watchdog operation into a no-op.
  if (stopping_.exchange(true)) return {};
  // The moment the recording ends: both tracks are closed holding the time up to it, and the
  // record's duration is it, however long taking the streams down and flushing the files takes.
  const double stoppedAt = sinceStart();

  std::shared_ptr<MicEngine> engine;
  {
    std::lock_guard lk(fieldsMu_);
    engine = audioEngine_;
  }
  // The engine is down before the file is taken, so no tap writes into a track being closed.
  takeDownEngine(engine);
  std::shared_ptr<TrackFile> mic;
  {
    std::lock_guard lk(fieldsMu_);
    mic = std::move(micFile_);
    micConverter_.reset();
    micFileFormat_.reset();
  }
  if (mic) {
    fillToEnd(*mic, trackOffset("mic"), stoppedAt, "Microphone");
    (void)mic->close();
  }

  std::shared_ptr<platform::SystemStream> stream;
  {
    std::lock_guard lk(fieldsMu_);
    stream = stream_;
  }
  // The stop result is ignored; the stream is stopped before its generation is cleared, so late
  // buffers are rejected by the generation or by stopping_.
  if (stream) (void)stream->stop();
  std::shared_ptr<TrackFile> system;
  {
    std::lock_guard lk(fieldsMu_);
    streamGeneration_ = 0;
    system = std::move(systemFile_);
  }
  if (system) {
    fillToEnd(*system, trackOffset("system"), stoppedAt, "System audio");
    (void)system->close();
  }

  {
    std::lock_guard lk(stateLock_);
    metadata_.state = "recorded";
    metadata_.endedAt = formatUtc(platform_->wallNow());
    // The duration is the moment stop was called, not when the files were closed.
    metadata_.durationSeconds = stoppedAt;
    // A failed record write returns the error without logging the stop.
    if (auto st = writeMetadata(); !st) return st;
  }
  log("Recording stopped");
  return {};
}

// ---- audio callbacks ----

void Recorder::onTap(std::uint64_t generation, const platform::AudioBuffer& buffer) {
  if (stopping_) return;
  std::shared_ptr<TrackFile> file;
  std::shared_ptr<TrackConverter> converter;
  {
    std::lock_guard lk(fieldsMu_);
    // A buffer of a tap that was removed meanwhile belongs to time that is, or will be, filled.
    if (generation != tapGeneration_ || !micFile_ || !micFileFormat_) return;
    file = micFile_;
    converter = micConverter_;
  }
  // The first tap buffer fixes the track's offset even if it is then dropped for its format;
  // setTrackOffset ignores repeats.
  if (!hasMicOffset_) setTrackOffset("mic");
  // A buffer whose rate or channels no longer match the converter arrived from a format change not
  // yet handled and is dropped.
  if (!converter || buffer.format.sampleRate != converter->inputFormat().sampleRate ||
      buffer.format.channels != converter->inputFormat().channels) {
    return;
  }
  auto out = converter->convert(buffer);
  if (!out) return;
  writeTrack(*file, micClock_, trackOffset("mic"), *out, "Microphone");
  micPeaks_.note(out->data(), static_cast<std::int64_t>(out->size()), CaptureAudio::sampleRate);
}

void Recorder::onSamples(std::uint64_t generation, const platform::SampleBuffer& buffer) {
  if (stopping_) return;
  std::shared_ptr<TrackFile> file;
  std::shared_ptr<TrackConverter> converter;
  {
    std::lock_guard lk(fieldsMu_);
    if (generation != streamGeneration_) return;
    file = systemFile_;
    converter = systemConverter_;
  }
  // Empty buffers are ignored before any format check or log line.
  if (buffer.samples <= 0) return;
  if (!buffer.format) {
    log("Could not decode the system audio format");
    return;
  }
  if (buffer.copyStatus != 0) {
    log(fmt::format("System audio conversion error: {}", buffer.copyStatus));
    return;
  }
  // A new source format gets a new converter, kept for the following buffers; if none can be made
  // the buffer is lost.
  if (!converter || converter->inputFormat() != *buffer.format) {
    converter = TrackConverter::make(*buffer.format);
    if (!converter) return;
    std::lock_guard lk(fieldsMu_);
    systemConverter_ = converter;
  }
  auto out = converter->convert(buffer.audio);
  if (!out) return;
  // The system file is created on the first buffer that converts, and that moment becomes the
  // track's offset; a stream that never delivers leaves no file.
  if (!file) {
    auto created = TrackFile::create(systemPath_);
    if (!created) {
      log("System audio write error: " + created.error().Text());
      return;
    }
    file = *created;
    {
      std::lock_guard lk(fieldsMu_);
      systemFile_ = file;
    }
    setTrackOffset("system");
  }
  writeTrack(*file, systemClock_, trackOffset("system"), *out, "System audio");
}

void Recorder::writeTrack(TrackFile& file, TrackClock& clock, std::optional<double> offset,
                          const std::vector<float>& samples, std::string_view track) {
  std::lock_guard lk(clock.mu);
  std::span<const float> keep(samples);
  if (offset) {
    // Seconds since the track's first buffer; place compares it with the frames already in the
    // file and returns silence to add and frames to skip.
    const double elapsed = platform_->uptime() - startedUptime_.load() - *offset;
    const TrackTime::Plan plan =
        clock.time.place(elapsed, file.frames(), static_cast<std::int64_t>(samples.size()));
    if (plan.fill > 0) {
      // Silence is written in chunks of one second of frames.
      if (auto st = file.writeSilence(plan.fill, static_cast<std::int64_t>(file.sampleRate())); !st) {
        log(fmt::format("{} write error: {}", track, st.error().Text()));
      } else if (static_cast<double>(plan.fill) / file.sampleRate() >= TrackTime::reportAfter) {
        log(fmt::format("{} gap filled: {:.1f} s", track,
                        static_cast<double>(plan.fill) / file.sampleRate()));
      }
    }
    // drop is clamped to the buffer: with drop 5000 and 4096 samples, keep is empty and nothing is
    // written.
    keep = keep.subspan(static_cast<std::size_t>(std::min<std::int64_t>(plan.drop, std::ssize(samples))));
  }
  if (keep.empty()) return;
  if (auto st = file.write(keep); !st) log(fmt::format("{} write error: {}", track, st.error().Text()));
}

void Recorder::onStreamError(std::uint64_t generation, const Error& err) {
  {
    std::lock_guard lk(fieldsMu_);
    // Errors of a stream already replaced or stopped are ignored; a current one is only logged.
    if (generation != streamGeneration_) return;
  }
  log("Stream error: " + err.Text());
}

// ---- watchdog operations ----

std::optional<std::int64_t> Recorder::micTrackBytes() {
  // Reads the size on disk of the microphone file, so it grows only as data is flushed; none while
  // stopping, without a track, or when stat fails.
  if (stopping_) return std::nullopt;
  {
    std::lock_guard lk(fieldsMu_);
    if (!micFile_) return std::nullopt;
  }
  struct stat st {};
  if (::stat(micPath_.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

Recorder::DiagnosticState Recorder::diagnosticState() {
  std::shared_ptr<MicEngine> engine;
  {
    std::lock_guard lk(fieldsMu_);
    engine = audioEngine_;
  }
  DiagnosticState d;
  // An engine can be present and not running; the two flags tell those apart.
  d.hasInput = engine != nullptr;
  d.running = engine && engine->isRunning();
  d.bytes = micTrackBytes();
  return d;
}

std::string Recorder::diagnosticLine() {
  std::shared_ptr<MicEngine> engine;
  {
    std::lock_guard lk(fieldsMu_);
    engine = audioEngine_;
  }
  const bool running = engine && engine->isRunning();
  const std::string input = engine ? describe(engine->outputFormat()) : "none";
  const auto bytes = micTrackBytes();
  return fmt::format("Diagnostics: engine running={} input={} mic.caf={} bytes", running ? "true" : "false",
                     input, bytes ? std::to_string(*bytes) : "none");
}

// Returns true only when a microphone track exists and its engine was taken down, which is when
// startMicrophoneAfterRestart has a track to resume. micFile_ stays, so the same file continues;
// stalled only chooses the log text.
bool Recorder::stopMicrophoneForRestart(bool stalled) {
  if (stopping_) return false;
  std::shared_ptr<MicEngine> engine;
  {
    std::lock_guard lk(fieldsMu_);
    if (!micFile_ || !micFileFormat_) return false;
    engine = audioEngine_;
  }
  log(stalled ? "Microphone stalled; restarting the audio engine"
              : "Audio device changed; rebuilding the microphone");
  takeDownEngine(engine);
  std::lock_guard lk(fieldsMu_);
  audioEngine_.reset();
  return true;
}

void Recorder::startMicrophoneAfterRestart() {
  if (stopping_) return;
  std::shared_ptr<TrackFile> file;
  {
    std::lock_guard lk(fieldsMu_);
    if (!micFile_ || !micFileFormat_) return;
    file = micFile_;
  }
  // The time the engine was down becomes silence before the new engine's first buffer.
  fillGap(*file, trackOffset("mic"), "Microphone");

  std::shared_ptr<MicEngine> engine = platform_->makeMicEngine();
  {
    std::lock_guard lk(fieldsMu_);
    audioEngine_ = engine;
  }
  Status st = installMicTap(engine);
  if (st) {
    observeConfigurationChanges(engine);
    st = engine->start();
  }
  // A failure is only logged; the track keeps its file for a later restart.
  if (!st) log("Microphone restart failed: " + st.error().Text());
}

bool Recorder::restartSystemAudioChecked() {
  // While stopping, returns true without touching the stream.
  if (stopping_) return true;
  std::shared_ptr<platform::SystemStream> old;
  {
    std::lock_guard lk(fieldsMu_);
    old = std::move(stream_);
  }
  if (old) (void)old->stop();
  std::shared_ptr<TrackFile> file;
  {
    std::lock_guard lk(fieldsMu_);
    // Cleared after the old stream stopped, so none of its late buffers lands after the gap filled
    // below.
    streamGeneration_ = 0;
    file = systemFile_;
  }
  old.reset();
  // The gap is filled before the new stream starts, so its buffers follow the silence.
  if (file) fillGap(*file, trackOffset("system"), "System audio");
  if (auto st = startSystemCapture(); !st) {
    log("System audio restart failed: " + st.error().Text());
    return false;
  }
  log("System audio restarted");
  return true;
}

void Recorder::fillGap(TrackFile& file, std::optional<double> offset, std::string_view track) {
  if (!offset) return;
  // Callers pass "Microphone" for the microphone; any other name uses the system clock.
  TrackClock& clock = track == "Microphone" ? micClock_ : systemClock_;
  std::lock_guard lk(clock.mu);
  const double rate = file.sampleRate();
  // The clock is read under the track's lock, after whatever the stopped stream wrote last: the
  // gap runs up to this moment, whichever restart this is.
  const double elapsed = platform_->uptime() - startedUptime_.load() - *offset;
  // The track holds the head start of its first buffer on top of the time passed.
  const std::int64_t missing = TrackGap::frames(elapsed, rate, file.frames() - clock.time.lead());
  // The clock is told of the restart even when no frames are missing.
  clock.time.restarted();
  // At least one frame per chunk, even for a rate below 1.
  const auto chunk = static_cast<std::int64_t>(std::max(rate, 1.0));
  if (missing <= 0) return;
  if (auto st = file.writeSilence(missing, chunk); !st) {
    log(fmt::format("{} write error: {}", track, st.error().Text()));
    return;
  }
  log(fmt::format("{} gap filled: {:.1f} s", track, static_cast<double>(missing) / rate));
}

void Recorder::fillToEnd(TrackFile& file, std::optional<double> offset, double stoppedAt,
                         std::string_view track) {
  if (!offset) return;
  TrackClock& clock = track == "Microphone" ? micClock_ : systemClock_;
  std::lock_guard lk(clock.mu);
  // A track whose clock never placed a buffer gets no trailing silence.
  if (!clock.time.started()) return;
  // What the sound server still held when its stream was taken down never arrives: the track
  // keeps its length up to the end as silence, as it does for audio lost while recording. Only as
  // much as a live track may trail before it counts as lost: a stream that stopped delivering
  // long before the end leaves the track short, and the track checks report it.
  const double rate = file.sampleRate();
  const std::int64_t missing = TrackGap::frames(stoppedAt - *offset, rate, file.frames() - clock.time.lead());
  // If lagAllowed plus settle came to 0.5 s at 48000 Hz, up to 24000 missing frames are filled and
  // a larger shortfall is left.
  const auto inFlight = std::llround((TrackTime::lagAllowed + TrackTime::settle) * rate);
  if (missing <= 0 || missing > inFlight) return;
  if (auto st = file.writeSilence(missing, static_cast<std::int64_t>(std::max(rate, 1.0))); !st) {
    log(fmt::format("{} write error: {}", track, st.error().Text()));
    return;
  }
  if (static_cast<double>(missing) / rate >= TrackTime::reportAfter) {
    log(fmt::format("{} gap filled: {:.1f} s", track, static_cast<double>(missing) / rate));
  }
}

// ---- the record ----

Status Recorder::writeMetadata() {
  // metaWriteLock_ keeps two writes of meta.json from overlapping.
  std::lock_guard lk(metaWriteLock_);
  auto text = encodeMeta(metadata_);
  if (!text) return Fail(text.error());
  store::OSFS fs;
  return store::WriteFile(fs, metaPath_, *text);
}

void Recorder::setTrackOffset(std::string_view track) {
  std::lock_guard lk(stateLock_);
  // The offset is measured under stateLock_, so two first buffers of one track cannot both record
  // one.
  const double offset = sinceStart();
  std::optional<double>* slot = nullptr;
  if (track == "mic") slot = &metadata_.trackStartOffsets.mic;
  if (track == "system") slot = &metadata_.trackStartOffsets.system;
  // Unknown track names and tracks that already have an offset are left as they are.
  if (slot == nullptr || slot->has_value()) return;
  *slot = offset;
  (track == "mic" ? hasMicOffset_ : hasSystemOffset_) = true;
  (void)writeMetadata();
}

std::optional<double> Recorder::trackOffset(std::string_view track) {
  std::lock_guard lk(stateLock_);
  // Any name but "mic" reads the system offset.
  return track == "mic" ? metadata_.trackStartOffsets.mic : metadata_.trackStartOffsets.system;
}

void Recorder::appendWarning(const std::string& text) {
  std::lock_guard lk(stateLock_);
  // After stop begins, warnings are dropped so the final record is not rewritten with them.
  if (stopping_) return;
  metadata_.warnings.push_back(text);
  (void)writeMetadata();
}

void Recorder::markFailed(const Error& err) {
  {
    std::lock_guard lk(stateLock_);
    metadata_.state = "recording_failed";
    metadata_.endedAt = formatUtc(platform_->wallNow());
    // The duration runs to the failure, measured from the last start.
    metadata_.durationSeconds = sinceStart();
    metadata_.error = err.Text();
    // A start that failed before the recording state folder existed leaves no meta.json at all.
    if (IsDir(metaDir_)) (void)writeMetadata();
  }
  log("Recording failed: " + err.Text());
}

}  // namespace quillon::capturelib

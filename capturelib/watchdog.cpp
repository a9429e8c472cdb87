/*
 * Keeps a recording's two tracks alive. A one-second main-queue timer drives tick(), which checks
 * microphone silence and growth, asks for rebuilds, and logs diagnostics. Device-change and screen
 * callbacks feed the same state. System-audio retries run on the global queue under the library
 * lock, with their flags guarded by systemLock_. Every callback holds only a weak pointer, and
 * stop() sets ended_ so that nothing further is scheduled.
 */
#include "capturelib/watchdog.h"

#include <fmt/format.h>

#include <cmath>

namespace quillon::capturelib {

// The constructor is private, so std::make_shared cannot reach it. The object must still live in a
// shared_ptr, because every callback uses weak_from_this().
std::shared_ptr<TrackWatchdog> TrackWatchdog::create(std::shared_ptr<platform::Platform> platform,
                                                     std::shared_ptr<Recorder> recorder, Logger log,
                                                     std::shared_ptr<platform::Lock> libraryLock,
                                                     IsCurrent isCurrent) {
  return std::shared_ptr<TrackWatchdog>(new TrackWatchdog(std::move(platform), std::move(recorder),
                                                          std::move(log), std::move(libraryLock),
                                                          std::move(isCurrent)));
}

namespace {
// An absent bundle identifier gives false, which leaves diagnostics off.
bool EndsWithDev(const std::optional<std::string>& id) { return id && id->ends_with(".dev"); }
}  // namespace

TrackWatchdog::TrackWatchdog(std::shared_ptr<platform::Platform> platform, std::shared_ptr<Recorder> recorder,
                             Logger log, std::shared_ptr<platform::Lock> libraryLock, IsCurrent isCurrent)
    : platform_(std::move(platform)),
      recorder_(std::move(recorder)),
      log_(log ? std::move(log) : Logger([](const std::string&) {})),
      libraryLock_(std::move(libraryLock)),
      isCurrent_(std::move(isCurrent)),
      diagnostics_(EndsWithDev(platform_->bundleIdentifier())),
      liveness_(platform_->uptime()) {}

void TrackWatchdog::start() {
  // Runs synchronously on the main queue, so the timer and the subscriptions exist before start()
  // returns and never race with tick().
  platform_->mainQueue().sync([this] {
    std::weak_ptr<TrackWatchdog> weak = weak_from_this();
    timer_ = platform_->mainQueue().timer(1, 1, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
    listen(platform::DeviceKind::Input, "input");
    listen(platform::DeviceKind::Output, "output");
    for (auto notice : {platform::ScreenNotice::ScreensDidWake, platform::ScreenNotice::ScreenUnlocked,
                        platform::ScreenNotice::ScreensaverStopped}) {
      // Keeps the subscription only when one was returned; a null one is dropped.
      auto sub = platform_->observeScreen(notice, [weak] {
        if (auto self = weak.lock()) self->watchScreen();
      });
      if (sub) screenObservers_.push_back(std::move(sub));
    }
  });
}

void TrackWatchdog::listen(platform::DeviceKind kind, const std::string& name) {
  std::weak_ptr<TrackWatchdog> weak = weak_from_this();
  auto sub = platform_->listenDefaultDevice(kind, [weak, name] {
    auto self = weak.lock();
    if (!self) return;
    self->log_("Default audio device changed: " + name);
    // Gives MicLiveness the moment of the change, so it can decide on a rebuild at a later check.
    self->liveness_.deviceChanged(self->platform_->uptime());
  });
  if (sub) listeners_.push_back(std::move(sub));
}

void TrackWatchdog::tick() {
  ticks_ += 1;
  // Checks happen only on every checkEvery-th tick, and only while micTrackBytes() has a value.
  if (ticks_ % static_cast<std::int64_t>(MicLiveness::checkEvery) == 0) {
    if (auto size = recorder_->micTrackBytes()) {
      const MicPeakMeter::Taken taken = recorder_->micPeaks().take();
      if (silence_.observe(taken.peak, taken.seconds)) {
        log_(fmt::format("Microphone silent: only digital silence for {:.0f} s",
                         std::trunc(MicSilence::reportAfter)));
      }
      switch (liveness_.observe(*size, platform_->uptime())) {
        case MicLiveness::Verdict::fine:
        case MicLiveness::Verdict::quiet:
          break;
        case MicLiveness::Verdict::recovered:
          log_("Microphone recovered");
          break;
        case MicLiveness::Verdict::rebuild:
          rebuild(false);
          break;
        case MicLiveness::Verdict::restart:
          rebuild(true);
          break;
        case MicLiveness::Verdict::giveUp:
          log_("Could not reattach the microphone: it stopped and could not be restarted");
          break;
      }
    }
  }
  if (diagnostics_ && ticks_ % 5 == 0) {
    const Recorder::DiagnosticState d = recorder_->diagnosticState();
    // The first pass has no earlier size to compare, so it is never flat. For example, at tick 5
    // nothing is logged; at tick 10 an unchanged byte count is logged.
    const bool flat = d.bytes && lastDiagnosticBytes_ && *d.bytes == *lastDiagnosticBytes_;
    if (!d.hasInput || !d.running || flat) log_(recorder_->diagnosticLine());
    lastDiagnosticBytes_ = d.bytes;
  }
}

void TrackWatchdog::rebuild(bool stalled) {
  // Allows at most one pending start. When the recorder refuses to stop, nothing is scheduled.
  if (pendingStart_) return;
  if (!recorder_->stopMicrophoneForRestart(stalled)) return;
  std::weak_ptr<TrackWatchdog> weak = weak_from_this();
  pendingStart_ = platform_->mainQueue().asyncAfter(0.2, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the start runs, so a later verdict can schedule another rebuild.
    self->pendingStart_.reset();
    self->recorder_->startMicrophoneAfterRestart();
  });
}

void TrackWatchdog::systemStreamStopped() {
  std::lock_guard lk(systemLock_);
  if (systemRetrying_) {
    // An error while an attempt runs makes that attempt count as failed, even if its restart
    // reports success.
    systemErrorDuringTry_ = true;
  } else if (!ended_) {
    systemRetrying_ = true;
    schedule(systemPlan_.streamStopped(platform_->uptime()));
  }
}

void TrackWatchdog::schedule(double after) {
  // Replaces any pending retry, so at most one is queued at a time.
  if (systemRetry_) systemRetry_->cancel();
  std::weak_ptr<TrackWatchdog> weak = weak_from_this();
  systemRetry_ = platform_->globalQueue().asyncAfter(after, [weak] {
    if (auto self = weak.lock()) self->tryRestartSystem();
  });
}

void TrackWatchdog::tryRestartSystem() {
  // The library lock is held for the whole attempt, while isCurrent_ is asked and the restart
  // runs.
  libraryLock_->lock();
  if (!isCurrent_(recorder_.get())) {
    libraryLock_->unlock();
    return;
  }
  {
    std::unique_lock lk(systemLock_);
    const bool retrying = systemRetrying_;
    systemErrorDuringTry_ = false;
    const bool ended = ended_;
    // systemLock_ is released before the blocking restart, so systemStreamStopped() can record an
    // error during it.
    lk.unlock();
    if (!retrying || ended) {
      libraryLock_->unlock();
      return;
    }
  }
  bool restarted = false;
  platform_->runBlocking([&] { restarted = recorder_->restartSystemAudioChecked(); });
  {
    std::lock_guard lk(systemLock_);
    if (!ended_) {
      if (!restarted || systemErrorDuringTry_) {
        const double pause = systemPlan_.failed();
        // The count is compared with ==, so the notice is logged once per run of failures.
        if (systemPlan_.failures == SystemRestartPlan::tellAfterFailures) {
          log_("System audio could not be restarted: still trying");
        }
        schedule(pause);
      } else {
        systemRetrying_ = false;
        systemPlan_.restarted(platform_->uptime());
      }
    }
  }
  libraryLock_->unlock();
}

void TrackWatchdog::watchScreen() {
  std::lock_guard lk(systemLock_);
  // Acts only while a retry is pending; the pending pause is replaced with settleAfterWake.
  if (systemRetrying_ && !ended_) {
    log_("Screen available again; trying the system audio");
    schedule(SystemRestartPlan::settleAfterWake);
  }
}

void TrackWatchdog::stop() {
  platform_->mainQueue().sync([this] {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (pendingStart_) pendingStart_->cancel();
    pendingStart_.reset();
    listeners_.clear();
    screenObservers_.clear();
    std::lock_guard lk(systemLock_);
    // Set under systemLock_, so a running attempt ignores its result and no new retry is
    // scheduled.
    ended_ = true;
    if (systemRetry_) systemRetry_->cancel();
    systemRetry_.reset();
  });
}

}  // namespace quillon::capturelib

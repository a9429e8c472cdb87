#pragma once
// Keeps the two tracks of a running recording alive: checks the microphone once a second
// (digital silence, growth of mic.caf), rebuilds it after a stall or a change of the default audio
// devices, and restarts the system-audio stream whenever it stops, with growing pauses. It acts
// only through the recorder and its log sink.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capturelib/platform/platform.h"
#include "capturelib/recorder.h"
#include "capturelib/rules.h"

namespace quillon::capturelib {

class TrackWatchdog : public std::enable_shared_from_this<TrackWatchdog> {
 public:
  using Logger = std::function<void(const std::string&)>;
  // Whether `recorder` is still the library's current recording; asked with the library lock
  // held.
  using IsCurrent = std::function<bool(const Recorder*)>;

  static std::shared_ptr<TrackWatchdog> create(std::shared_ptr<platform::Platform> platform,
                                               std::shared_ptr<Recorder> recorder, Logger log,
                                               std::shared_ptr<platform::Lock> libraryLock,
                                               IsCurrent isCurrent);

  // Both run on the main queue and return when done there.
  void start();
  void stop();
  // The stream stopped: start a system-audio retry, or mark the running attempt as failed.
  void systemStreamStopped();

 private:
  TrackWatchdog(std::shared_ptr<platform::Platform> platform, std::shared_ptr<Recorder> recorder, Logger log,
                std::shared_ptr<platform::Lock> libraryLock, IsCurrent isCurrent);

  void tick();
  void listen(platform::DeviceKind kind, const std::string& name);
  void rebuild(bool stalled);
  void schedule(double after);  // systemLock_ held
  void tryRestartSystem();
  void watchScreen();

  const std::shared_ptr<platform::Platform> platform_;
  const std::shared_ptr<Recorder> recorder_;
  const Logger log_;
  const std::shared_ptr<platform::Lock> libraryLock_;
  const IsCurrent isCurrent_;
  const bool diagnostics_;

  // Main queue only.
  std::optional<std::int64_t> lastDiagnosticBytes_;
  MicLiveness liveness_;
  MicSilence silence_;
  std::shared_ptr<platform::WorkItem> timer_;
  std::int64_t ticks_ = 0;
  std::vector<std::unique_ptr<platform::Subscription>> listeners_;
  std::shared_ptr<platform::WorkItem> pendingStart_;
  std::vector<std::unique_ptr<platform::Subscription>> screenObservers_;

  // Under systemLock_.
  std::mutex systemLock_;
  SystemRestartPlan systemPlan_;
  bool systemRetrying_ = false;
  bool systemErrorDuringTry_ = false;
  std::shared_ptr<platform::WorkItem> systemRetry_;
  bool ended_ = false;
};

}  // namespace quillon::capturelib

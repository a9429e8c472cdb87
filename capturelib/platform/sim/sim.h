#pragma once
// The simulated audio platform: plays a Scenario on the scheduler's clock. Only the test build of
// the library and the tests contain it.
//
// Timing. A source that runs delivers one buffer of `block` frames every block / rate seconds: the
// buffer covering [t - d, t) arrives at t, so the first one comes one block after the start (plus
// first_audio_after). Sample k of a source is the signal at k / rate on the simulation's time line,
// so buffers of one source follow each other without a seam. When several things are due at the
// same instant, deliveries come first.
//
// Barriers. Stopping a stream and removing a tap wait for the callback in progress and drop what
// was still queued. Late buffers (Scenario::lateBuffers) are buffers already on their way when the
// stop comes: they are delivered before the stop returns or, with lateAfterReturn, afterwards (a
// platform breaking its promise), so that tests see what the library does with either.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "capturelib/platform/dispatch.h"
#include "capturelib/platform/platform.h"
#include "capturelib/platform/sim/scenario.h"
#include "capturelib/platform/sim/scheduler.h"

namespace quillon::capturelib::platform::sim {

class SimPlatform final : public Platform, public std::enable_shared_from_this<SimPlatform> {
 public:
  // What one source delivered, for the tests' accounts.
  struct Stats {
    std::int64_t frames = 0;  // frames in buffers whose callback returned, late ones excluded
    std::int64_t buffers = 0;
    Nanos lastEnd = 0;  // end of the last such buffer on the time line
    int late = 0;       // late buffers delivered after their stop had returned
    int starts = 0;     // successful starts
    int made = 0;       // streams or engines made
    void count(std::int64_t n, Nanos due, bool isLate);
  };

  static constexpr double kUptimeBase = 1000;  // uptime at time 0 of the simulation

  static std::shared_ptr<SimPlatform> create(Scenario scenario);
  ~SimPlatform() override;

  // Platform
  bool screenCaptureAllowed() override;
  bool requestScreenCapture() override;
  int microphoneAuthorization() override;
  void requestMicrophoneAccess() override;
  double uptime() override;
  std::chrono::system_clock::time_point wallNow() override;
  std::optional<std::string> bundleIdentifier() override;
  std::vector<std::string> arguments() override;
  Result<std::vector<Display>> displays() override;
  Result<std::unique_ptr<SystemStream>> makeSystemStream(const Display& display,
                                                         StreamHandlers handlers) override;
  std::unique_ptr<MicEngine> makeMicEngine() override;
  std::unique_ptr<Subscription> listenDefaultDevice(DeviceKind kind, std::function<void()> fn) override;
  std::unique_ptr<Subscription> observeScreen(ScreenNotice notice, std::function<void()> fn) override;
  MainQueue& mainQueue() override { return *sched_; }
  Queue& globalQueue() override { return sched_->global(); }
  void runBlocking(std::function<void()> body) override { sched_->runBlocking(std::move(body)); }
  std::unique_ptr<Lock> makeLock() override { return sched_->makeLock(); }
  void enterCall() override { sched_->enterCall(); }
  void leaveCall() override { sched_->leaveCall(); }

  // Test control.
  Scheduler& scheduler() { return *sched_; }
  double now() { return sched_->seconds(); }
  // Virtual clock: lets time run to `seconds` and returns when everything due before is done.
  void advanceTo(double seconds) { sched_->advanceTo(ToNanos(seconds)); }
  void advanceBy(double seconds) { advanceTo(now() + seconds); }
  // Virtual clock without a test to move it: the first system-audio stream asked to start lets
  // time run for `seconds` from that moment.
  void runFreelyFromFirstStart(double seconds);
  // Plays an event now (its `at` is ignored).
  void fire(const Event& e);
  // Waits (in real time) until at least n threads wait in a delayed or hanging platform call (a
  // start, a stop, the microphone request): a test that made such a call on a thread of its own
  // moves the clock only once the call waits for it.
  bool waitForWaiting(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  Stats systemStats();
  Stats micStats();

  class Feed;
  class Stream;
  class Engine;

 private:
  explicit SimPlatform(Scenario scenario);
  void play(const Event& e);
  // A platform call that takes `seconds` of simulated time, or never ends.
  void pause(double seconds);
  void hang();
  // The barrier of a stop or a tap removal on `worker`, with the scenario's late buffers, made by
  // `next`.
  void endDeliveries(const std::shared_ptr<Worker>& worker,
                     const std::function<std::function<void()>(bool late)>& next);
  void fireGates(std::vector<std::weak_ptr<CallbackGate>>& gates);
  std::unique_ptr<Subscription> gated(std::vector<std::weak_ptr<CallbackGate>>& list,
                                      std::function<void()> fn);
  AudioFormat micHardwareLocked() const;

  std::unique_ptr<Scheduler> sched_;
  std::mutex mu_;  // before the scheduler's mutex, never after it
  Scenario sc_;
  Stats system_, mic_;
  int badBuffers_ = 0;
  int badStatus_ = 0;
  Nanos micStallUntil_ = 0;
  int waiting_ = 0;
  std::optional<double> freeRun_;
  std::condition_variable waitingCv_;
  std::vector<std::weak_ptr<Stream>> streams_;
  std::vector<std::weak_ptr<Engine>> engines_;
  std::vector<std::weak_ptr<CallbackGate>> inputListeners_, outputListeners_;
  std::vector<std::weak_ptr<CallbackGate>> wakeObservers_, unlockObservers_, screensaverObservers_;
};

}  // namespace quillon::capturelib::platform::sim

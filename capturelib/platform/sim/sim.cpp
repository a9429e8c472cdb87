/*
 * Simulates the capture platform for tests from a Scenario: a system-audio stream and a microphone
 * engine that deliver synthesized buffers at block boundaries on the scheduler's clock, plus
 * permissions, displays, device and screen notices. create schedules the scenario's events on the
 * timeline, and play applies each one by changing sc_ or acting on live streams and engines. Each
 * source arms a timeline tick per block; the tick re-arms and hands a prepared delivery to the
 * source's own Worker, which calls the library's handler and records Stats. pause and hang wait
 * through Scheduler::block, so the virtual clock can move past them. mu_ guards the scenario, the
 * counters and the source state.
 */
#include "capturelib/platform/sim/sim.h"

#include <algorithm>
#include <cmath>

#include "capturelib/platform/dispatch.h"

namespace quillon::capturelib::platform::sim {
namespace {

// 2024-05-01T12:00:00Z: the wall clock of a virtual simulation at its time 0.
constexpr std::int64_t kVirtualEpoch = 1714564800;

// The duration of `block` frames, at least 1 ns so a tick always moves forward; a zero, negative
// or NaN rate gives one second. Example: 480 frames at 48000 Hz give 10,000,000 ns.
Nanos BlockNanos(std::int64_t block, double rate) {
  if (!(rate > 0)) return kSecond;
  return std::max<Nanos>(1, static_cast<Nanos>(std::llround(static_cast<double>(block) * 1e9 / rate)));
}

// Maps a time to an absolute sample index, so each buffer continues the signal where time stands.
// Example: 0.5 s at 48000 Hz gives 24000.
std::int64_t SampleIndex(Nanos t, double rate) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(t) * rate / 1e9));
}

// One buffer's samples, kept alive until its callback has run.
struct Payload {
  std::vector<std::vector<float>> planes;
  // Point into planes; the shared Payload keeps both alive while the handler reads buffer.
  std::vector<const float*> pointers;
  AudioBuffer buffer;
};

// A format that is not float32, or that has zero channels, gets a frame count but no sample data.
// Every channel carries the same mono signal, starting at absolute index k0. Interleaved
// multi-channel output is one plane: 2 channels and 3 frames give [m0,m0,m1,m1,m2,m2]; otherwise
// there is one plane per channel.
std::shared_ptr<Payload> MakePayload(const AudioFormat& f, std::int64_t frames, std::int64_t k0,
                                     const Signal& signal, bool silent) {
  auto p = std::make_shared<Payload>();
  p->buffer.format = f;
  p->buffer.frames = frames;
  if (!f.float32 || f.channels == 0) return p;
  const auto n = static_cast<std::size_t>(frames);
  std::vector<float> mono(n);
  for (std::size_t i = 0; i < n; ++i) {
    mono[i] = silent ? 0.0f : signal.sample(k0 + static_cast<std::int64_t>(i), f.sampleRate);
  }
  if (f.interleaved && f.channels > 1) {
    std::vector<float> all(n * f.channels);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::uint32_t c = 0; c < f.channels; ++c) all[i * f.channels + c] = mono[i];
    }
    p->planes.push_back(std::move(all));
  } else {
    // All channels but the last get a copy; the last takes the original by move.
    for (std::uint32_t c = 0; c + 1 < f.channels; ++c) p->planes.push_back(mono);
    p->planes.push_back(std::move(mono));
  }
  for (auto& plane : p->planes) p->pointers.push_back(plane.data());
  p->buffer.data = p->pointers;
  return p;
}

}  // namespace

// Blocks the calling thread until the simulation ends.
void SimPlatform::hang() {
  // waiting_ lets a test see through waitForWaiting that the thread is parked. The Wait is never
  // granted, so block returns only when the scheduler quits.
  Wait w;
  {
    std::lock_guard lk(mu_);
    ++waiting_;
  }
  waitingCv_.notify_all();
  sched_->block(w);
}

// Zero, negative or NaN return at once without yielding. The grant is a timeline event, and
// blocking gives up the caller's busy unit, so the virtual clock can jump straight to it. waiting_
// stays raised for the length of the pause.
void SimPlatform::pause(double seconds) {
  if (!(seconds > 0)) return;
  auto w = std::make_shared<Wait>();
  Scheduler& s = *sched_;
  s.at(s.now() + ToNanos(seconds), [&s, w] { s.grant(*w); });
  {
    std::lock_guard lk(mu_);
    ++waiting_;
  }
  waitingCv_.notify_all();
  s.block(*w);
  std::lock_guard lk(mu_);
  --waiting_;
}

// Consumed by the next Stream::start, which moves the horizon that far beyond its own time.
void SimPlatform::runFreelyFromFirstStart(double seconds) {
  std::lock_guard lk(mu_);
  freeRun_ = seconds;
}

// True if at least n threads were waiting before the timeout.
bool SimPlatform::waitForWaiting(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return waitingCv_.wait_for(lk, timeout, [&] { return waiting_ >= n; });
}

// Models buffers around a stop: unstarted deliveries are dropped, then `lateBuffers` deliveries
// arrive. Without lateAfterReturn they are handed before drain, so the stop waits for them and
// Stats counts them as regular buffers. With it, they are scheduled at the current time with
// priority 0 (ahead of default-priority events at that instant) and counted as late.
void SimPlatform::endDeliveries(const std::shared_ptr<Worker>& worker,
                                const std::function<std::function<void()>(bool late)>& next) {
  int late;
  bool after;
  {
    std::lock_guard lk(mu_);
    late = sc_.lateBuffers;
    after = sc_.lateAfterReturn;
  }
  worker->dropPending();
  if (!after) {
    // next(false) makes Stats count these as regular buffers rather than late ones.
    for (int i = 0; i < late; ++i) worker->hand(next(false));
  }
  worker->drain();
  if (after && late > 0) {
    // Once the library is done with the stop, the buffers come anyway.
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < late; ++i) jobs.push_back(next(true));
    sched_->at(
        sched_->now(),
        [worker, jobs] {
          for (const auto& job : jobs) worker->hand(job);
        },
        0);
  }
}

// A late delivery only bumps `late`; any other delivery adds its frames, one buffer, and moves
// lastEnd to the latest due time.
void SimPlatform::Stats::count(std::int64_t n, Nanos due, bool isLate) {
  if (isLate) {
    ++late;
    return;
  }
  frames += n;
  ++buffers;
  lastEnd = std::max(lastEnd, due);
}

// ---- the two sources ----

// A source that, while it runs, delivers a buffer at the end of each block on its own worker.
class SimPlatform::Feed : public std::enable_shared_from_this<Feed> {
 public:
  // The worker comes from makeWorker, so it lives as long as the scheduler even when the feed is
  // gone.
  Feed(SimPlatform& p, const char* workerName) : p_(p), worker_(p.sched_->makeWorker(workerName)) {}
  virtual ~Feed() = default;

 protected:
  // The delivery due at `due`; p_.mu_ is not held.
  virtual void tick(Nanos due) = 0;

  // p_.mu_ held.
  void arm(Nanos due) {
    // A weak reference, so a pending tick neither keeps the feed alive nor runs on a destroyed
    // one. Priority 0 puts ticks ahead of scenario events, which use the default 1, at the same
    // instant.
    std::weak_ptr<Feed> weak = weak_from_this();
    tickId_ = p_.sched_->at(
        due,
        [weak, due] {
          if (auto self = weak.lock()) self->tick(due);
        },
        0);
  }
  // Cancels the pending tick; a tick already taken by the driver also stops, because it checks
  // running_.
  void halt() {
    running_ = false;
    if (tickId_ != 0) p_.sched_->cancel(tickId_);
    tickId_ = 0;
  }

  SimPlatform& p_;
  std::shared_ptr<Worker> worker_;
  // Under p_.mu_.
  bool running_ = false;
  std::uint64_t tickId_ = 0;
  std::int64_t nextK_ = 0;  // the source's sample index of the next buffer
};

// ---- system-audio stream ----

class SimPlatform::Stream final : public SystemStream, public Feed {
 public:
  Stream(SimPlatform& p, StreamHandlers h)
      : Feed(p, "system-audio"), handlers_(std::make_shared<StreamHandlers>(std::move(h))) {}

  // Each start consumes one scheduled failure, but the failure is reported only after the start
  // delay. Example: now 0, firstAudioAfter 0.1 s, 48 kHz, block 480: nextK_ = 4800 and the first
  // tick is due at 110 ms, the end of that block.
  Status start() override {
    Scheduler& s = *p_.sched_;
    bool hangs, fails = false;
    double delay;
    {
      std::lock_guard lk(p_.mu_);
      hangs = p_.sc_.system.startHangs;
      delay = p_.sc_.system.startDelay;
      if (p_.sc_.system.startFailures > 0) {
        --p_.sc_.system.startFailures;
        fails = true;
      }
      if (p_.freeRun_) {
        s.setHorizon(s.now() + ToNanos(*p_.freeRun_));
        p_.freeRun_.reset();
      }
    }
    // hang returns only when the scheduler quits, so this error surfaces only then.
    if (hangs) {
      p_.hang();
      return Fail("The system audio stream did not start");
    }
    {
      std::lock_guard lk(p_.mu_);
      // starting_ lets fail() stop and report on a stream that is still inside its start delay.
      starting_ = true;
    }
    p_.pause(delay);
    std::lock_guard lk(p_.mu_);
    starting_ = false;
    if (fails) return Fail("The system audio stream could not be started");
    running_ = true;
    ++p_.system_.starts;
    const Nanos first = s.now() + ToNanos(p_.sc_.system.firstAudioAfter);
    nextK_ = SampleIndex(first, p_.sc_.system.format.sampleRate);
    arm(first + BlockNanos(p_.sc_.system.block, p_.sc_.system.format.sampleRate));
    return {};
  }

  Status stop() override {
    bool hangs;
    double delay;
    {
      std::lock_guard lk(p_.mu_);
      hangs = p_.sc_.system.stopHangs;
      delay = p_.sc_.system.stopDelay;
    }
    if (hangs) {
      p_.hang();
      return Fail("The system audio stream did not stop");
    }
    p_.pause(delay);
    {
      std::lock_guard lk(p_.mu_);
      halt();
    }
    // Late deliveries end one block after the current time.
    p_.endDeliveries(worker_, [this](bool late) { return prepare(nextDue(), late); });
    return {};
  }

  // A stream still starting reports the error and then starts all the same.
  void fail(const std::string& text) {
    {
      std::lock_guard lk(p_.mu_);
      // Does nothing when the stream is neither running nor starting. The error goes through the
      // worker, so it arrives after the buffers handed before it.
      if (!running_ && !starting_) return;
      halt();
    }
    worker_->hand([h = handlers_, text] { h->stoppedWithError(Error(text)); });
  }

  // A stall only takes effect on a running stream. With seconds, ticks whose block began before
  // the deadline deliver nothing; without, no buffer ever comes again.
  void stall(std::optional<double> seconds) {
    std::lock_guard lk(p_.mu_);
    if (!running_) return;
    if (seconds) {
      stallUntil_ = p_.sched_->now() + ToNanos(*seconds);
    } else {
      stalledForever_ = true;
    }
  }

  bool running() {
    std::lock_guard lk(p_.mu_);
    return running_;
  }

 private:
  // The tick re-arms before the stall check so the cadence carries on. Skipped blocks still
  // advance nextK_, so the signal resumes at the sample matching the time. Example: a 0.5 s stall
  // from 1.0 s with 10 ms blocks skips the tick due at 1.50 s (its block begins at 1.49 s) and
  // delivers at 1.51 s.
  void tick(Nanos due) override {
    {
      std::lock_guard lk(p_.mu_);
      if (!running_) return;
      const Source& src = p_.sc_.system;
      const Nanos d = BlockNanos(src.block, src.format.sampleRate);
      arm(due + d);
      if (stalledForever_ || due - d < stallUntil_) {
        nextK_ += src.block;
        return;
      }
    }
    worker_->hand(prepare(due, false));
  }

  // The end of a buffer after the last one, for late deliveries.
  Nanos nextDue() {
    std::lock_guard lk(p_.mu_);
    const Source& src = p_.sc_.system;
    return p_.sched_->now() + BlockNanos(src.block, src.format.sampleRate);
  }

  // The delivery of the next buffer, ending at `due`.
  std::function<void()> prepare(Nanos due, bool late) {
    SampleBuffer sb;
    std::shared_ptr<Payload> payload;
    {
      std::lock_guard lk(p_.mu_);
      const Source& src = p_.sc_.system;
      if (src.format.sampleRate != rate_) {
        // A new format starts its own sample count at this instant.
        rate_ = src.format.sampleRate;
        nextK_ = SampleIndex(due - BlockNanos(src.block, rate_), rate_);
      }
      payload = MakePayload(src.format, src.block, nextK_, src.signal, false);
      nextK_ += src.block;
      sb.samples = src.block;
      sb.audio = payload->buffer;
      sb.format = src.format;
      if (p_.badBuffers_ > 0) {
        --p_.badBuffers_;
        if (p_.badStatus_ == 0) {
          sb.format.reset();
        } else {
          sb.copyStatus = p_.badStatus_;
        }
      }
    }
    SimPlatform* p = &p_;
    // The closure holds the handlers and the payload by shared pointer, so both outlive the stream
    // if it is destroyed first.
    return [p, h = handlers_, sb, payload, due, late] {
      h->samples(sb);
      std::lock_guard lk(p->mu_);
      p->system_.count(sb.samples, due, late);
    };
  }

  std::shared_ptr<StreamHandlers> handlers_;
  // Under p_.mu_.
  bool starting_ = false;
  double rate_ = 0;
  Nanos stallUntil_ = 0;
  bool stalledForever_ = false;
};

// ---- microphone engine ----

class SimPlatform::Engine final : public MicEngine, public Feed {
 public:
  explicit Engine(SimPlatform& p) : Feed(p, "mic-tap") {}

  // The hardware format: the output format with inputRate in place of the rate when inputRate is
  // set.
  AudioFormat inputFormat() override {
    std::lock_guard lk(p_.mu_);
    return p_.micHardwareLocked();
  }
  AudioFormat outputFormat() override {
    std::lock_guard lk(p_.mu_);
    return p_.sc_.mic.format;
  }

  // Each pending refusal is consumed by one call, which returns the scenario's refusal text. The
  // frame count and format arguments are not used.
  std::optional<std::string> installTap(std::int64_t, const AudioFormat&, TapBlock block) override {
    std::lock_guard lk(p_.mu_);
    if (p_.sc_.mic.tapRefusals > 0) {
      --p_.sc_.mic.tapRefusals;
      return p_.sc_.mic.tapRefusal;
    }
    tap_ = std::make_shared<TapBlock>(std::move(block));
    return std::nullopt;
  }

  // With no tap installed it only waits for deliveries in flight; otherwise it runs the stop
  // deliveries against the removed tap.
  void removeTap() override {
    std::shared_ptr<TapBlock> tap;
    {
      std::lock_guard lk(p_.mu_);
      tap = std::move(tap_);
    }
    if (!tap) {
      worker_->drain();
      return;
    }
    p_.endDeliveries(worker_, [this, tap](bool late) { return prepare(tap, nextDue(), late); });
  }

  // A format without a rate or channels always fails. Scheduled failures are consumed before the
  // running check, and a start while running succeeds without resetting the sample count. A new
  // start clears a kill.
  Status start() override {
    std::lock_guard lk(p_.mu_);
    const Source& src = p_.sc_.mic;
    if (!(src.format.sampleRate > 0) || src.format.channels == 0) return Fail("No audio input device");
    if (p_.sc_.mic.startFailures > 0) {
      --p_.sc_.mic.startFailures;
      return Fail("The audio engine could not be started");
    }
    if (running_) return {};
    running_ = true;
    dead_ = false;
    ++p_.mic_.starts;
    const Nanos first = p_.sched_->now() + ToNanos(src.firstAudioAfter);
    nextK_ = SampleIndex(first, src.format.sampleRate);
    arm(first + BlockNanos(src.block, src.format.sampleRate));
    return {};
  }

  void stop() override {
    std::lock_guard lk(p_.mu_);
    halt();
  }

  bool isRunning() override {
    std::lock_guard lk(p_.mu_);
    return running_;
  }

  // Gates are kept only by weak reference; a micFormat event fires them.
  std::unique_ptr<Subscription> observeConfigurationChanges(std::function<void()> fn) override {
    auto sub = std::make_unique<GatedSubscription>(*p_.sched_, std::move(fn));
    std::lock_guard lk(p_.mu_);
    gates_.push_back(sub->gate());
    return sub;
  }

  // The configuration changed: the engine stops; its observers hear of it on the main queue.
  std::vector<std::weak_ptr<CallbackGate>> reconfigureLocked() {
    halt();
    return gates_;
  }
  // A killed engine keeps ticking but delivers nothing until a later start clears dead_.
  void kill() {
    std::lock_guard lk(p_.mu_);
    if (running_) dead_ = true;
  }

 private:
  // Nothing is delivered without a tap, while killed, or during the platform-wide mic stall;
  // nextK_ still advances so the signal keeps pace with time.
  void tick(Nanos due) override {
    std::shared_ptr<TapBlock> tap;
    {
      std::lock_guard lk(p_.mu_);
      if (!running_) return;
      const Source& src = p_.sc_.mic;
      const Nanos d = BlockNanos(src.block, src.format.sampleRate);
      arm(due + d);
      if (!tap_ || dead_ || due - d < p_.micStallUntil_) {
        nextK_ += src.block;
        return;
      }
      tap = tap_;
    }
    worker_->hand(prepare(tap, due, false));
  }

  Nanos nextDue() {
    std::lock_guard lk(p_.mu_);
    return p_.sched_->now() + BlockNanos(p_.sc_.mic.block, p_.sc_.mic.format.sampleRate);
  }

  std::function<void()> prepare(const std::shared_ptr<TapBlock>& tap, Nanos due, bool late) {
    std::shared_ptr<Payload> payload;
    {
      std::lock_guard lk(p_.mu_);
      const Source& src = p_.sc_.mic;
      // A microphone the user did not allow delivers digital silence.
      payload = MakePayload(src.format, src.block, nextK_, src.signal, p_.sc_.microphone != kMicAuthorized);
      nextK_ += src.block;
    }
    SimPlatform* p = &p_;
    return [p, tap, payload, due, late] {
      (*tap)(payload->buffer);
      std::lock_guard lk(p->mu_);
      p->mic_.count(payload->buffer.frames, due, late);
    };
  }

  // Under p_.mu_.
  std::shared_ptr<TapBlock> tap_;
  bool dead_ = false;
  std::vector<std::weak_ptr<CallbackGate>> gates_;
};

// ---- the platform ----

std::shared_ptr<SimPlatform> SimPlatform::create(Scenario scenario) {
  // Event times are absolute offsets from scheduler time 0. The weak pointer keeps the timeline
  // from owning the platform, since the platform owns the scheduler.
  std::shared_ptr<SimPlatform> p(new SimPlatform(std::move(scenario)));
  std::weak_ptr<SimPlatform> weak = p;
  for (const Event& e : p->sc_.events) {
    p->sched_->at(ToNanos(e.at), [weak, e] {
      if (auto self = weak.lock()) self->play(e);
    });
  }
  return p;
}

SimPlatform::SimPlatform(Scenario scenario)
    : sched_(std::make_unique<Scheduler>(scenario.virtualClock)), sc_(std::move(scenario)) {}

// The scheduler is destroyed first, while the rest of the platform still exists, so that its
// driver and workers stop before anything they might call into goes away.
SimPlatform::~SimPlatform() { sched_.reset(); }

bool SimPlatform::screenCaptureAllowed() {
  std::lock_guard lk(mu_);
  return sc_.screen;
}

bool SimPlatform::requestScreenCapture() {
  std::lock_guard lk(mu_);
  // A request grants access only when the scenario allows it; access already allowed stays
  // allowed.
  if (!sc_.screen && sc_.screenRequestGrants) sc_.screen = true;
  return sc_.screen;
}

int SimPlatform::microphoneAuthorization() {
  std::lock_guard lk(mu_);
  return sc_.microphone;
}

// Asks only while undetermined. The pause models the prompt, and the state is checked again
// afterwards because a permissions event may have decided it meanwhile.
void SimPlatform::requestMicrophoneAccess() {
  double delay;
  {
    std::lock_guard lk(mu_);
    if (sc_.microphone != kMicNotDetermined) return;
    delay = sc_.microphoneRequestDelay;
  }
  pause(delay);
  std::lock_guard lk(mu_);
  if (sc_.microphone == kMicNotDetermined) sc_.microphone = sc_.microphoneAfterRequest;
}

double SimPlatform::uptime() { return kUptimeBase + sched_->seconds(); }

std::chrono::system_clock::time_point SimPlatform::wallNow() {
  if (!sched_->virtualClock()) return std::chrono::system_clock::now();
  // With the virtual clock the wall time is a fixed epoch plus simulated time, so timestamps
  // repeat from run to run.
  return std::chrono::system_clock::time_point(std::chrono::seconds(kVirtualEpoch)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(sched_->now()));
}

std::optional<std::string> SimPlatform::bundleIdentifier() {
  std::lock_guard lk(mu_);
  return sc_.identity;
}

std::vector<std::string> SimPlatform::arguments() {
  {
    std::lock_guard lk(mu_);
    // The scenario's argument list takes precedence over the real process arguments.
    if (sc_.arguments) return *sc_.arguments;
  }
  return ProcessArguments();
}

Result<std::vector<Display>> SimPlatform::displays() {
  std::lock_guard lk(mu_);
  if (sc_.displaysError) return Fail(*sc_.displaysError);
  std::vector<Display> out;
  // Names run display-1 up to display-N.
  for (int i = 0; i < sc_.displays; ++i) out.push_back({"display-" + std::to_string(i + 1)});
  return out;
}

Result<std::unique_ptr<SystemStream>> SimPlatform::makeSystemStream(const Display&, StreamHandlers handlers) {
  {
    std::lock_guard lk(mu_);
    if (sc_.streamError) return Fail(*sc_.streamError);
  }
  // Shared ownership is needed because Feed uses weak_from_this; the platform keeps only a weak
  // pointer and drops expired ones on each creation.
  auto stream = std::make_shared<Stream>(*this, std::move(handlers));
  {
    std::lock_guard lk(mu_);
    ++system_.made;
    std::erase_if(streams_, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
    streams_.push_back(stream);
  }
  // The library owns the stream; the platform only watches it.
  struct Owner final : SystemStream {
    std::shared_ptr<Stream> s;
    Status start() override { return s->start(); }
    Status stop() override { return s->stop(); }
  };
  auto owner = std::make_unique<Owner>();
  owner->s = std::move(stream);
  return std::unique_ptr<SystemStream>(std::move(owner));
}

std::unique_ptr<MicEngine> SimPlatform::makeMicEngine() {
  auto engine = std::make_shared<Engine>(*this);
  {
    std::lock_guard lk(mu_);
    ++mic_.made;
    std::erase_if(engines_, [](const std::weak_ptr<Engine>& w) { return w.expired(); });
    engines_.push_back(engine);
  }
  struct Owner final : MicEngine {
    std::shared_ptr<Engine> e;
    AudioFormat inputFormat() override { return e->inputFormat(); }
    AudioFormat outputFormat() override { return e->outputFormat(); }
    std::optional<std::string> installTap(std::int64_t n, const AudioFormat& f, TapBlock b) override {
      return e->installTap(n, f, std::move(b));
    }
    void removeTap() override { e->removeTap(); }
    Status start() override { return e->start(); }
    void stop() override { e->stop(); }
    bool isRunning() override { return e->isRunning(); }
    std::unique_ptr<Subscription> observeConfigurationChanges(std::function<void()> fn) override {
      return e->observeConfigurationChanges(std::move(fn));
    }
  };
  auto owner = std::make_unique<Owner>();
  owner->e = std::move(engine);
  return owner;
}

std::unique_ptr<Subscription> SimPlatform::gated(std::vector<std::weak_ptr<CallbackGate>>& list,
                                                 std::function<void()> fn) {
  // The gate is held weakly and fired by the matching event; expired entries are pruned on each
  // new subscription.
  auto sub = std::make_unique<GatedSubscription>(*sched_, std::move(fn));
  std::lock_guard lk(mu_);
  std::erase_if(list, [](const std::weak_ptr<CallbackGate>& w) { return w.expired(); });
  list.push_back(sub->gate());
  return sub;
}

std::unique_ptr<Subscription> SimPlatform::listenDefaultDevice(DeviceKind kind, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    // Without deviceListeners in the scenario, no subscription is made and nullptr is returned.
    if (!sc_.deviceListeners) return nullptr;
  }
  return gated(kind == DeviceKind::Input ? inputListeners_ : outputListeners_, std::move(fn));
}

std::unique_ptr<Subscription> SimPlatform::observeScreen(ScreenNotice notice, std::function<void()> fn) {
  switch (notice) {
    case ScreenNotice::ScreensDidWake:
      return gated(wakeObservers_, std::move(fn));
    case ScreenNotice::ScreenUnlocked:
      return gated(unlockObservers_, std::move(fn));
    case ScreenNotice::ScreensaverStopped:
      return gated(screensaverObservers_, std::move(fn));
  }
  return nullptr;
}

// The lock is held only while collecting live gates. Each run is posted to the main queue, so
// observers run on the driver thread after the event that fired them.
void SimPlatform::fireGates(std::vector<std::weak_ptr<CallbackGate>>& gates) {
  std::vector<std::shared_ptr<CallbackGate>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& w : gates) {
      if (auto g = w.lock()) live.push_back(std::move(g));
    }
  }
  for (auto& g : live) sched_->async([g] { g->run(); });
}

AudioFormat SimPlatform::micHardwareLocked() const {
  AudioFormat f = sc_.mic.format;
  if (sc_.mic.inputRate > 0) f.sampleRate = sc_.mic.inputRate;
  return f;
}

void SimPlatform::fire(const Event& e) {
  std::weak_ptr<SimPlatform> weak = weak_from_this();
  // The event is applied later, on the main queue; the weak pointer skips it if the platform is
  // gone.
  sched_->async([weak, e] {
    if (auto self = weak.lock()) self->play(e);
  });
}

void SimPlatform::play(const Event& e) {
  using K = Event::Kind;
  // Collects every live stream, whether running or not; fail and stall check running_ themselves.
  auto runningStreams = [&] {
    std::vector<std::shared_ptr<Stream>> out;
    std::lock_guard lk(mu_);
    for (auto& w : streams_) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  };
  auto liveEngines = [&] {
    std::vector<std::shared_ptr<Engine>> out;
    std::lock_guard lk(mu_);
    for (auto& w : engines_) {
      if (auto en = w.lock()) out.push_back(std::move(en));
    }
    return out;
  };
  switch (e.kind) {
    case K::systemError:
      for (auto& s : runningStreams()) s->fail(e.text);
      break;
    case K::systemStall:
      for (auto& s : runningStreams()) s->stall(e.duration);
      break;
    // Takes effect in the next prepare, where a rate change restarts the sample count.
    case K::systemFormat: {
      std::lock_guard lk(mu_);
      if (e.format) sc_.system.format = *e.format;
      if (e.block) sc_.system.block = *e.block;
      break;
    }
    case K::systemSignal:
    case K::micSignal: {
      std::lock_guard lk(mu_);
      if (e.signal) (e.kind == K::systemSignal ? sc_.system : sc_.mic).signal = *e.signal;
      break;
    }
    case K::systemStartFailures: {
      std::lock_guard lk(mu_);
      sc_.system.startFailures = e.count;
      break;
    }
    case K::systemBadBuffers: {
      std::lock_guard lk(mu_);
      badBuffers_ = e.count;
      badStatus_ = e.status;
      break;
    }
    case K::micStall:
      // With a duration, every mic engine is stalled until that time; without one, running engines
      // are killed.
      if (e.duration) {
        std::lock_guard lk(mu_);
        micStallUntil_ = sched_->now() + ToNanos(*e.duration);
      } else {
        for (auto& en : liveEngines()) en->kill();
      }
      break;
    // Only rate and channels are copied from the event. An absent inputRate resets the override to
    // 0, meaning the format's own rate. Engines are halted and their gates collected under the
    // same lock, then fired outside it.
    case K::micFormat: {
      std::vector<std::weak_ptr<CallbackGate>> gates;
      auto engines = liveEngines();
      {
        std::lock_guard lk(mu_);
        if (e.format) {
          sc_.mic.format.sampleRate = e.format->sampleRate;
          sc_.mic.format.channels = e.format->channels;
        }
        if (e.block) sc_.mic.block = *e.block;
        sc_.mic.inputRate = e.inputRate.value_or(0);
        for (auto& en : engines) {
          auto g = en->reconfigureLocked();
          gates.insert(gates.end(), g.begin(), g.end());
        }
      }
      fireGates(gates);
      break;
    }
    case K::micStartFailures: {
      std::lock_guard lk(mu_);
      sc_.mic.startFailures = e.count;
      break;
    }
    case K::micTapRefusals: {
      std::lock_guard lk(mu_);
      sc_.mic.tapRefusals = e.count;
      break;
    }
    case K::deviceInput:
      fireGates(inputListeners_);
      break;
    case K::deviceOutput:
      fireGates(outputListeners_);
      break;
    case K::screenWake:
      fireGates(wakeObservers_);
      break;
    case K::screenUnlock:
      fireGates(unlockObservers_);
      break;
    case K::screensaverStop:
      fireGates(screensaverObservers_);
      break;
    case K::permissions: {
      std::lock_guard lk(mu_);
      if (e.screen) sc_.screen = *e.screen;
      if (e.microphone) sc_.microphone = *e.microphone;
      break;
    }
    case K::displays: {
      std::lock_guard lk(mu_);
      sc_.displays = e.count;
      break;
    }
  }
}

// Returns a copy taken under the lock, so callers read counters that cannot change underneath
// them.
SimPlatform::Stats SimPlatform::systemStats() {
  std::lock_guard lk(mu_);
  return system_;
}

SimPlatform::Stats SimPlatform::micStats() {
  std::lock_guard lk(mu_);
  return mic_;
}

}  // namespace quillon::capturelib::platform::sim

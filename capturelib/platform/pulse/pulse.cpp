#include "capturelib/platform/pulse/pulse.h"

#include <poll.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capturelib/platform/dispatch.h"
#include "common/soundserver/context.h"
#include "common/soundserver/soundserver.h"
#include "common/thread/thread.h"

namespace quillon::capturelib::platform::pulse {
namespace {

// How long a caller waits for the server: to connect, to answer a question, to start a stream. A
// server that is gone fails at once; these bound a server that hangs.
constexpr double kWaitSeconds = 3;
// Frames per delivery of the system audio, as the microphone tap asks for its own: about 85 ms at
// 48 kHz, few wake-ups and well inside the watchdog's one-second checks.
constexpr std::int64_t kBlockFrames = 4096;
constexpr int kMicDenied = 2;

// libpulse's plain main loop on a thread of its own, with a lock that other threads hold while
// they use the connection and a condition they wait on, as libpulse's threaded loop offers; with
// one difference: between two looks at the server the thread pauses for the rest of a quantum,
// unless another thread uses the connection or waits for an answer. The server sends audio in pieces of a few
// milliseconds, as often as its busiest client asks; taking them in one go, a few dozen times a second, keeps
// the cost of a recording small.
class Loop {
 public:
  Loop() : m_(pa_mainloop_new()) {
    if (m_ == nullptr) return;
    pa_mainloop_set_poll_func(m_, &Loop::Poll, this);
    thread_ = NamedThread("capture-pulse", [this] { run(); });
    id_ = thread_.get_id();
  }
  ~Loop() {
    stop();
    if (m_ != nullptr) pa_mainloop_free(m_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool running() const { return thread_.joinable(); }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    poke();
    pa_mainloop_wakeup(m_);
    thread_.join();
  }

  void lock() { mu_.lock(); }
  void unlock() {
    mu_.unlock();
    // Whatever this thread asked of the server goes out now, not at the end of the pause.
    if (!inThread()) poke();
  }
  // Lock held: releases it until signal (or a spurious wake-up).
  void wait() {
    ++waiters_;
    cv_.wait(*this);
    --waiters_;
  }
  void signal() { cv_.notify_all(); }
  // On the loop's thread: the next look at the server comes without the pause, because a stream
  // is catching up (see RecordStream::onRead).
  void hurry() { hurry_ = true; }
  bool inThread() const { return std::this_thread::get_id() == id_; }
  pa_mainloop_api* api() { return pa_mainloop_get_api(m_); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuantum = std::chrono::milliseconds(100);

  void run() {
    std::lock_guard lk(mu_);
    while (!quit_) {
      if (pa_mainloop_iterate(m_, 1, nullptr) < 0) break;
    }
  }

  void poke() {
    {
      std::lock_guard lk(pokeMu_);
      poked_ = true;
    }
    pokeCv_.notify_all();
  }

  // Called by the loop with the lock held.
  static int Poll(pollfd* fds, unsigned long n, int timeout, void* ud) {
    auto* self = static_cast<Loop*>(ud);
    // A thread waiting for an answer is not kept waiting by the pause, nor a stream catching up.
    const bool pause = timeout != 0 && self->waiters_ == 0 && !self->hurry_;
    self->hurry_ = false;
    self->mu_.unlock();
    if (pause) {
      auto until = self->woke_ + kQuantum;
      if (timeout > 0) until = std::min(until, Clock::now() + std::chrono::milliseconds(timeout));
      std::unique_lock lk(self->pokeMu_);
      self->pokeCv_.wait_until(lk, until, [self] { return self->poked_; });
      self->poked_ = false;
      if (timeout > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        timeout = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(timeout, left)));
      }
    }
    const int r = ::poll(fds, n, timeout);
    self->woke_ = Clock::now();
    self->mu_.lock();
    return r;
  }

  pa_mainloop* m_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::mutex pokeMu_;
  std::condition_variable pokeCv_;
  bool poked_ = false;        // under pokeMu_
  bool quit_ = false;         // under mu_
  int waiters_ = 0;           // under mu_
  bool hurry_ = false;        // under mu_
  Clock::time_point woke_{};  // the loop's thread only
  std::thread thread_;
  std::thread::id id_;
};

// Holds the loop's lock, except on the loop's own thread, where callbacks run with it held.
class LoopLock {
 public:
  explicit LoopLock(Loop& l) : l_(l.inThread() ? nullptr : &l) {
    if (l_ != nullptr) l_->lock();
  }
  ~LoopLock() {
    if (l_ != nullptr) l_->unlock();
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  Loop* l_;
};

struct SourceInfo {
  std::string name;
  pa_sample_spec sampleSpec{};
  pa_channel_map map{};
  bool monitor = false;
};

AudioFormat FloatFormat(const pa_sample_spec& sampleSpec) {
  return AudioFormat{static_cast<double>(sampleSpec.rate), sampleSpec.channels, true, true};
}

class SystemStreamImpl;

// The connection to the server, shared by every stream and notice of the platform. Everything
// named ...Locked runs with the loop's lock held and, because it may wait for the server, never on
// the loop's thread.
class Server {
 public:
  explicit Server(MainQueue& main) : main_(main), address_(soundserver::FallbackAddress()) {}

  ~Server() {
    loop_.stop();
    dropContext();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Loop& loop() { return loop_; }
  pa_context* context() { return ctx_; }

  Status connectLocked() {
    if (!loop_.running()) return Fail(Error("The sound server's event loop could not be started"));
    if (loop_.inThread()) return Fail(Error("The sound server cannot be waited for here"));
    if (ctx_ != nullptr) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) dropContext();
    }
    if (ctx_ == nullptr) {
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillon");
      ctx_ = pa_context_new_with_proplist(loop_.api(), "Quillon", props);
      pa_proplist_free(props);
      if (ctx_ == nullptr) return Fail(Error("Could not connect to the sound server"));
      pa_context_set_state_callback(ctx_, &Server::onContextState, this);
      if (pa_context_connect(ctx_, address_ ? address_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
          0) {
        return failConnection(pa_context_errno(ctx_));
      }
    }
    waitLocked([this] {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    const pa_context_state_t st = pa_context_get_state(ctx_);
    if (st != PA_CONTEXT_READY)
      return failConnection(PA_CONTEXT_IS_GOOD(st) ? PA_ERR_TIMEOUT : pa_context_errno(ctx_));
    everConnected_ = true;
    refused_ = false;
    pa_context_set_subscribe_callback(ctx_, &Server::onEvent, this);
    Forget(pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    // This connection's defaults: a server that came back with others has changed devices.
    Forget(pa_context_get_server_info(ctx_, &Server::onServerInfo, this));
    return {};
  }

  // Whether the server lets this process record; see pulse.h.
  bool accessLocked() {
    if (connectLocked()) return true;
    return everConnected_ && !refused_;
  }

  // Whether a server answers: one that refuses this client is there all the same.
  bool reachableLocked() {
    if (connectLocked()) return true;
    return refused_;
  }

  // The default sink (Output) or source (Input); empty when the server has none.
  Result<std::string> defaultDeviceLocked(DeviceKind kind) {
    if (auto st = connectLocked(); !st) return Fail(st.error());
    struct Answer {
      Server* self;
      bool done = false;
      std::string sink, source;
    } a{this, false, {}, {}};
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* a = static_cast<Answer*>(ud);
          if (i != nullptr) {
            a->sink = i->default_sink_name != nullptr ? i->default_sink_name : "";
            a->source = i->default_source_name != nullptr ? i->default_source_name : "";
            a->done = true;
          }
          a->self->loop_.signal();
        },
        &a);
    if (!awaitLocked(op) || !a.done)
      return Fail(lostError("The sound server did not say which devices it uses"));
    return kind == DeviceKind::Output ? a.sink : a.source;
  }

  Result<SourceInfo> sourceLocked(const std::string& name) {
    if (auto st = connectLocked(); !st) return Fail(st.error());
    struct Answer {
      Server* self;
      std::optional<SourceInfo> info;
    } a{this, std::nullopt};
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* a = static_cast<Answer*>(ud);
          if (eol == 0 && i != nullptr && !a->info) {
            a->info =
                SourceInfo{i->name, i->sample_spec, i->channel_map, i->monitor_of_sink != PA_INVALID_INDEX};
          }
          a->self->loop_.signal();
        },
        &a);
    if (!awaitLocked(op) || !a.info) return Fail(lostError("The sound device " + name + " is not available"));
    return *a.info;
  }

  // The monitor source of a sink; empty when it has none.
  Result<std::string> monitorOfLocked(const std::string& sink) {
    if (auto st = connectLocked(); !st) return Fail(st.error());
    struct Answer {
      Server* self;
      std::optional<std::string> monitor;
    } a{this, std::nullopt};
    pa_operation* op = pa_context_get_sink_info_by_name(
        ctx_, sink.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          auto* a = static_cast<Answer*>(ud);
          if (eol == 0 && i != nullptr && !a->monitor) {
            a->monitor = i->monitor_source_name != nullptr ? i->monitor_source_name : "";
          }
          a->self->loop_.signal();
        },
        &a);
    if (!awaitLocked(op) || !a.monitor)
      return Fail(lostError("The sound output " + sink + " is not available"));
    return *a.monitor;
  }

  // Waits until `done` holds, the connection has failed or the wait is over.
  template <class Done>
  void waitLocked(Done done) {
    struct Late {
      Loop* loop;
      bool passed = false;
    } late{&loop_};
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(kWaitSeconds * PA_USEC_PER_SEC),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* l = static_cast<Late*>(ud);
          l->passed = true;
          l->loop->signal();
        },
        &late);
    while (!done() && !late.passed && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
      loop_.wait();
    }
    if (ev != nullptr) loop_.api()->time_free(ev);
  }

  // Waits for an operation whose callback signals the loop; one left unfinished is cancelled, so
  // its callback never runs with an answer that is gone.
  bool awaitLocked(pa_operation* op) {
    if (op == nullptr) return false;
    waitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  std::unique_ptr<Subscription> listen(DeviceKind kind, std::function<void()> fn) {
    auto sub = std::make_unique<GatedSubscription>(main_, std::move(fn));
    std::lock_guard lk(listenersMu_);
    (kind == DeviceKind::Input ? input_ : output_).push_back(sub->gate());
    return sub;
  }

  void addSystemLocked(SystemStreamImpl* s) { systems_.insert(s); }
  void removeSystemLocked(SystemStreamImpl* s) { systems_.erase(s); }
  // Moves every system stream to the monitor of the default sink, asynchronously.
  void retargetSystemStreamsLocked();

 private:
  static void Forget(pa_operation* op) {
    if (op != nullptr) pa_operation_unref(op);
  }

  Error lostError(const std::string& text) {
    if (ctx_ == nullptr || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      return Error("The connection to the sound server was lost");
    }
    return Error(text);
  }

  Status failConnection(int err) {
    // Only a refusal is an answer about access; a server that is not there says nothing.
    if (err == PA_ERR_ACCESS || err == PA_ERR_AUTHKEY) refused_ = true;
    dropContext();
    return Fail(Error(std::string("Could not connect to the sound server: ") + pa_strerror(err)));
  }

  void dropContext() { soundserver::DropContext(ctx_); }

  static void onContextState(pa_context*, void* ud) { static_cast<Server*>(ud)->loop_.signal(); }

  static void onEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    Forget(pa_context_get_server_info(c, &Server::onServerInfo, ud));
  }

  static void onServerInfo(pa_context*, const pa_server_info* i, void* ud) {
    if (i == nullptr) return;
    static_cast<Server*>(ud)->noteDefaults(i->default_sink_name != nullptr ? i->default_sink_name : "",
                                           i->default_source_name != nullptr ? i->default_source_name : "");
  }

  // On the loop's thread.
  void noteDefaults(const std::string& sink, const std::string& source) {
    if (!defaults_) {
      defaults_ = {sink, source};
      return;
    }
    const bool sinkChanged = sink != defaults_->first;
    const bool sourceChanged = source != defaults_->second;
    defaults_ = {sink, source};
    if (sinkChanged) {
      retargetSystemStreamsLocked();
      fire(output_);
    }
    if (sourceChanged) fire(input_);
  }

  void fire(std::vector<std::weak_ptr<CallbackGate>>& list) {
    std::lock_guard lk(listenersMu_);
    std::erase_if(list, [](const std::weak_ptr<CallbackGate>& w) { return w.expired(); });
    for (const auto& w : list) {
      if (auto g = w.lock()) main_.async([g] { g->run(); });
    }
  }

  MainQueue& main_;
  const std::optional<std::string> address_;
  Loop loop_;
  // Under the loop's lock.
  pa_context* ctx_ = nullptr;
  bool everConnected_ = false;
  bool refused_ = false;
  std::optional<std::pair<std::string, std::string>> defaults_;  // sink, source as last known
  std::set<SystemStreamImpl*> systems_;

  std::mutex listenersMu_;
  std::vector<std::weak_ptr<CallbackGate>> input_, output_;
};

// One record stream, always used under the loop's lock. Its callbacks run on the loop's thread
// with the lock held, so closing it under the lock is a barrier.
class RecordStream {
 public:
  struct Callbacks {
    std::function<void(const AudioBuffer&)> data;
    std::function<void(const std::string&)> failed;  // once, and only for a stream that ran
    std::function<void()> moved;                     // the server moved it to another source
  };

  RecordStream(Server& server, Callbacks cb) : server_(server), cb_(std::move(cb)) {}
  ~RecordStream() { closeLocked(); }
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  Status openLocked(const char* name, const SourceInfo& src, std::int64_t blockFrames,
                    pa_stream_flags_t flags) {
    closeLocked();
    if (auto st = server_.connectLocked(); !st) return st;
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, src.sampleSpec.rate, src.sampleSpec.channels};
    if (!pa_sample_spec_valid(&sampleSpec) || !pa_channel_map_compatible(&src.map, &sampleSpec)) {
      return Fail(Error("The sound device " + src.name + " has no usable format"));
    }
    format_ = FloatFormat(sampleSpec);
    blockFrames_ = blockFrames;
    pending_.clear();
    queued_ = windowBytes_ = 0;
    windowStart_ = std::chrono::steady_clock::now();
    catchingUp_ = delivered_ = false;
    pending_.reserve(static_cast<std::size_t>(2 * blockFrames) * sampleSpec.channels);
    s_ = pa_stream_new(server_.context(), name, &sampleSpec, &src.map);
    if (s_ == nullptr) return failOpen(pa_context_errno(server_.context()));
    pa_stream_set_state_callback(s_, &RecordStream::onState, this);
    pa_stream_set_read_callback(s_, &RecordStream::onRead, this);
    pa_stream_set_moved_callback(s_, &RecordStream::onMoved, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize =
        static_cast<std::uint32_t>(blockFrames * static_cast<std::int64_t>(pa_frame_size(&sampleSpec)));
    if (pa_stream_connect_record(s_, src.name.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY)) < 0) {
      return failOpen(pa_context_errno(server_.context()));
    }
    server_.waitLocked([this] {
      const pa_stream_state_t st = pa_stream_get_state(s_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    const pa_stream_state_t st = pa_stream_get_state(s_);
    if (st != PA_STREAM_READY) {
      return failOpen(PA_STREAM_IS_GOOD(st) ? PA_ERR_TIMEOUT : pa_context_errno(server_.context()));
    }
    running_ = true;
    return {};
  }

  void closeLocked() {
    running_ = false;
    if (s_ == nullptr) return;
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_moved_callback(s_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
    pa_stream_unref(s_);
    s_ = nullptr;
  }

  bool runningLocked() const { return s_ != nullptr && running_; }

  // Asks the server to move the stream to `source`; nothing when it is there or not running.
  void moveLocked(const std::string& source) {
    if (!runningLocked()) return;
    const char* now = pa_stream_get_device_name(s_);
    if (now != nullptr && source == now) return;
    pa_operation* op = pa_context_move_source_output_by_name(server_.context(), pa_stream_get_index(s_),
                                                             source.c_str(), nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
  }

 private:
  Status failOpen(int err) {
    closeLocked();
    return Fail(Error(std::string("The sound server could not open the stream: ") + pa_strerror(err)));
  }

  static void onState(pa_stream* s, void* ud) {
    auto* self = static_cast<RecordStream*>(ud);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (!PA_STREAM_IS_GOOD(st) && self->running_) {
      self->running_ = false;
      pa_context* c = pa_stream_get_context(s);
      const bool lost = pa_context_get_state(c) != PA_CONTEXT_READY;
      const std::string text =
          lost ? std::string("The connection to the sound server was lost")
               : std::string("The sound server ended the stream: ") + pa_strerror(pa_context_errno(c));
      if (self->cb_.failed) self->cb_.failed(text);
    }
    self->server_.loop().signal();
  }

  // The server sends what its device produced, often in pieces of a few milliseconds; they are
  // gathered into blocks of the size asked for, so that the conversion and the file write run a
  // dozen times a second instead of hundreds.
  static void onRead(pa_stream* s, std::size_t readable, void* ud) {
    auto* self = static_cast<RecordStream*>(ud);
    const std::size_t channels = self->format_.channels;
    const std::size_t frameBytes = sizeof(float) * channels;
    self->notePace(readable, frameBytes);
    // Until a block is there, the pieces wait in the stream's own queue: every call into libpulse
    // has a cost, and this callback comes for every piece.
    if (self->pending_.size() / channels + readable / frameBytes <
        static_cast<std::size_t>(self->blockFrames_)) {
      self->queued_ = readable;
      return;
    }
    self->queued_ = 0;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t n = bytes / frameBytes * channels;
      if (data != nullptr) {
        const auto* samples = static_cast<const float*>(data);
        self->pending_.insert(self->pending_.end(), samples, samples + n);
      } else {
        // A hole: audio the server lost. Silence of its length keeps the track on time.
        self->pending_.resize(self->pending_.size() + n, 0.0f);
      }
      pa_stream_drop(s);
    }
    // One block at a time, also when several came at once (a stream's first moments, a backlog):
    // the recorder places each buffer by when it arrives, and a block's audio ends about then.
    const std::size_t block = static_cast<std::size_t>(self->blockFrames_) * channels;
    std::size_t at = 0;
    for (; self->pending_.size() - at >= block; at += block) {
      self->delivered_ = true;
      if (self->cb_.data) {
        const float* planes[1] = {self->pending_.data() + at};
        self->cb_.data(
            AudioBuffer{self->format_, self->blockFrames_, std::span<const float* const>(planes, 1)});
      }
    }
    self->pending_.erase(self->pending_.begin(), self->pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // After the program could not read for a while (a stall, a loaded machine) the server holds
  // seconds of audio, and it sends one piece more only each time the last one was taken: at one
  // look every pause that is barely faster than the audio comes. While audio arrives faster than
  // the time passes, the loop looks again at once, so that what the server holds comes in before it
  // has to drop any and the track is back on time within moments.
  void notePace(std::size_t readable, std::size_t frameBytes) {
    const auto now = std::chrono::steady_clock::now();
    if (readable > queued_) windowBytes_ += readable - queued_;
    queued_ = readable;
    const double wall = std::chrono::duration<double>(now - windowStart_).count();
    if (wall >= 0.05) {
      const double audio = static_cast<double>(windowBytes_ / frameBytes) / std::max(format_.sampleRate, 1.0);
      catchingUp_ = audio > wall * 1.25;
      windowStart_ = now;
      windowBytes_ = 0;
    }
    // A stream's first block is taken the moment it is there: the track's clock starts with it.
    if (catchingUp_ || !delivered_) server_.loop().hurry();
  }

  static void onMoved(pa_stream*, void* ud) {
    auto* self = static_cast<RecordStream*>(ud);
    if (self->cb_.moved) self->cb_.moved();
  }

  Server& server_;
  const Callbacks cb_;
  pa_stream* s_ = nullptr;
  AudioFormat format_;
  bool running_ = false;
  std::int64_t blockFrames_ = 0;
  std::vector<float> pending_;  // audio received, not yet handed on
  // The pace at which audio arrives, for notePace.
  std::size_t queued_ = 0;  // bytes readable after the last callback
  std::size_t windowBytes_ = 0;
  std::chrono::steady_clock::time_point windowStart_{};
  bool catchingUp_ = false;
  bool delivered_ = false;  // a block was handed on since the stream opened
};

class SystemStreamImpl final : public SystemStream {
 public:
  SystemStreamImpl(std::shared_ptr<Server> server, SourceInfo source, StreamHandlers h)
      : server_(std::move(server)),
        source_(std::move(source)),
        handlers_(std::move(h)),
        stream_(*server_,
                RecordStream::Callbacks{[this](const AudioBuffer& b) {
                                          if (handlers_.samples)
                                            handlers_.samples(SampleBuffer{b.frames, b.format, 0, b});
                                        },
                                        [this](const std::string& text) {
                                          if (handlers_.stoppedWithError)
                                            handlers_.stoppedWithError(Error(text));
                                        },
                                        // Rescued by the server after its sink went away: back to what the
                                        // user hears, wherever that is now.
                                        [this] { server_->retargetSystemStreamsLocked(); }}) {}

  ~SystemStreamImpl() override { (void)stop(); }

  Status start() override {
    LoopLock lk(server_->loop());
    if (auto st = stream_.openLocked("System audio", source_, kBlockFrames, PA_STREAM_NOFLAGS); !st)
      return st;
    server_->addSystemLocked(this);
    return {};
  }

  Status stop() override {
    LoopLock lk(server_->loop());
    server_->removeSystemLocked(this);
    stream_.closeLocked();
    return {};
  }

  void moveLocked(const std::string& monitor) { stream_.moveLocked(monitor); }

 private:
  std::shared_ptr<Server> server_;
  const SourceInfo source_;
  const StreamHandlers handlers_;
  RecordStream stream_;
};

void Server::retargetSystemStreamsLocked() {
  if (systems_.empty() || ctx_ == nullptr || pa_context_get_state(ctx_) != PA_CONTEXT_READY) return;
  // Two questions in a row, answered on the loop's thread: the default sink, then its monitor.
  Forget(pa_context_get_server_info(
      ctx_,
      [](pa_context* c, const pa_server_info* i, void* ud) {
        if (i == nullptr || i->default_sink_name == nullptr) return;
        Forget(pa_context_get_sink_info_by_name(
            c, i->default_sink_name,
            [](pa_context*, const pa_sink_info* s, int eol, void* ud) {
              if (eol != 0 || s == nullptr || s->monitor_source_name == nullptr) return;
              auto* self = static_cast<Server*>(ud);
              for (SystemStreamImpl* stream : self->systems_) stream->moveLocked(s->monitor_source_name);
            },
            ud));
      },
      this));
}

class MicEngineImpl final : public MicEngine {
 public:
  MicEngineImpl(std::shared_ptr<Server> server, std::optional<SourceInfo> source)
      : server_(std::move(server)),
        source_(std::move(source)),
        format_(source_ ? FloatFormat(source_->sampleSpec) : AudioFormat{}),
        stream_(*server_, RecordStream::Callbacks{[this](const AudioBuffer& b) {
                                                    if (tap_) tap_(b);
                                                  },
                                                  nullptr, nullptr}) {}

  ~MicEngineImpl() override {
    LoopLock lk(server_->loop());
    stream_.closeLocked();
  }

  AudioFormat inputFormat() override { return format_; }
  AudioFormat outputFormat() override { return format_; }

  std::optional<std::string> installTap(std::int64_t bufferFrames, const AudioFormat& format,
                                        TapBlock block) override {
    if (!source_) return std::string("No microphone is available");
    if (!(format == format_)) return std::string("The microphone delivers another format");
    LoopLock lk(server_->loop());
    tap_ = std::move(block);
    tapFrames_ = bufferFrames > 0 ? bufferFrames : kBlockFrames;
    return std::nullopt;
  }

  void removeTap() override {
    LoopLock lk(server_->loop());
    tap_ = nullptr;
  }

  Status start() override {
    if (!source_) return Fail(Error("No microphone is available"));
    LoopLock lk(server_->loop());
    if (stream_.runningLocked()) return {};
    // Pinned to this device: when it goes away the stream ends, instead of the server moving it to
    // whatever source is left (possibly a monitor of the system audio).
    return stream_.openLocked("Microphone", *source_, tapFrames_, PA_STREAM_DONT_MOVE);
  }

  void stop() override {
    LoopLock lk(server_->loop());
    stream_.closeLocked();
  }

  bool isRunning() override {
    LoopLock lk(server_->loop());
    return stream_.runningLocked();
  }

  // The server converts the device's audio to the format the stream was opened with, so an
  // engine's format never changes under it: nothing to report. A device that goes away ends the
  // stream (the watchdog sees the track stall) and a new default device comes as a device notice.
  std::unique_ptr<Subscription> observeConfigurationChanges(std::function<void()>) override {
    return std::make_unique<Subscription>();
  }

 private:
  std::shared_ptr<Server> server_;
  const std::optional<SourceInfo> source_;
  const AudioFormat format_;
  RecordStream stream_;
  TapBlock tap_;  // under the loop's lock
  std::int64_t tapFrames_ = kBlockFrames;
};

// Streams and engines keep the connection alive; the platform, whose queues the connection posts
// to, outlives them (the library's own platform is never destroyed).
class PulsePlatform final : public Platform {
 public:
  PulsePlatform() : server_(std::make_shared<Server>(main_)) {}

  bool screenCaptureAllowed() override { return allowed(); }
  // No prompt exists: asking is looking.
  bool requestScreenCapture() override { return allowed(); }
  int microphoneAuthorization() override { return allowed() ? kMicAuthorized : kMicDenied; }
  void requestMicrophoneAccess() override {}
  bool soundServerReachable() override {
    LoopLock lk(server_->loop());
    return server_->reachableLocked();
  }

  double uptime() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  std::optional<std::string> bundleIdentifier() override { return std::nullopt; }
  std::vector<std::string> arguments() override { return ProcessArguments(); }

  Result<std::vector<Display>> displays() override {
    LoopLock lk(server_->loop());
    auto sink = server_->defaultDeviceLocked(DeviceKind::Output);
    if (!sink) return Fail(sink.error());
    if (sink->empty()) return std::vector<Display>{};
    auto monitor = server_->monitorOfLocked(*sink);
    if (!monitor) return Fail(monitor.error());
    if (monitor->empty()) return std::vector<Display>{};
    return std::vector<Display>{Display{*monitor}};
  }

  Result<std::unique_ptr<SystemStream>> makeSystemStream(const Display& display,
                                                         StreamHandlers handlers) override {
    LoopLock lk(server_->loop());
    auto source = server_->sourceLocked(display.id);
    if (!source) return Fail(source.error());
    return std::unique_ptr<SystemStream>(
        std::make_unique<SystemStreamImpl>(server_, std::move(*source), std::move(handlers)));
  }

  std::unique_ptr<MicEngine> makeMicEngine() override {
    std::optional<SourceInfo> mic;
    {
      LoopLock lk(server_->loop());
      if (auto name = server_->defaultDeviceLocked(DeviceKind::Input); name && !name->empty()) {
        if (auto info = server_->sourceLocked(*name); info && !info->monitor) mic = std::move(*info);
      }
    }
    return std::make_unique<MicEngineImpl>(server_, std::move(mic));
  }

  std::unique_ptr<Subscription> listenDefaultDevice(DeviceKind kind, std::function<void()> fn) override {
    return server_->listen(kind, std::move(fn));
  }
  std::unique_ptr<Subscription> observeScreen(ScreenNotice, std::function<void()>) override {
    return nullptr;
  }

  MainQueue& mainQueue() override { return main_; }
  Queue& globalQueue() override { return global_; }
  void runBlocking(std::function<void()> body) override { RunOnTaskThread(std::move(body)); }
  std::unique_ptr<Lock> makeLock() override { return MakeMutexLock(); }

 private:
  bool allowed() {
    LoopLock lk(server_->loop());
    return server_->accessLocked();
  }

  // The queues outlive the server, whose loop posts notices to the main queue.
  ThreadQueue main_{"capture-main"};
  ThreadQueue global_{"capture-global"};
  std::shared_ptr<Server> server_;
};

}  // namespace

std::shared_ptr<Platform> New() { return std::make_shared<PulsePlatform>(); }

}  // namespace quillon::capturelib::platform::pulse

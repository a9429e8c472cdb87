#include "shell/host/pulse/pulse_devices.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/soundserver/context.h"
#include "common/soundserver/soundserver.h"
#include "common/thread/thread.h"

namespace quillon::host::pulse {
namespace {

// A server that hangs must not hold the shell: every question gets this long.
constexpr auto kWait = std::chrono::seconds(3);
constexpr auto kRetry = std::chrono::seconds(1);

void forget(pa_operation* op) {
  if (op != nullptr) pa_operation_unref(op);
}

}  // namespace

struct PulseDevices::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;  // under the loop's lock

  // The watcher's side, under mu.
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> changed;
  int pending = 0;
  bool lost = false;  // the subscribed connection went away
  bool stop = false;
  // A connection that reached the server: its loss is a change. And the first reading over a new
  // connection is one too, whatever was seen before: a shell that started without a server, or
  // was without one for a while, has nothing true to compare it with.
  bool ready = false;
  bool fresh = false;
  bool read_away = false;  // the last `read` found no server; under the loop's lock
  std::optional<std::pair<std::string, std::string>> last;  // (source, sink) names
  std::thread watcher;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (watcher.joinable()) watcher.join();
    if (loop != nullptr) {
      pa_threaded_mainloop_lock(loop);
      drop_context_locked();
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
    }
  }

  void drop_context_locked() { soundserver::DropContext(ctx); }

  // Waits on the loop (its lock held) until `done` holds or the time is up.
  template <class Pred>
  bool wait_locked(Pred done) {
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop};
    // On the monotonic clock; every wait happens with a context at hand.
    pa_time_event* ev = pa_context_rttime_new(
        ctx, pa_rtclock_now() + std::chrono::duration_cast<std::chrono::microseconds>(kWait).count(),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop);
    if (ev != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(ev);
    return done();
  }

  bool await_locked(pa_operation* op) {
    if (op == nullptr) return false;
    const bool ok = wait_locked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  bool connected_locked() { return ctx != nullptr && pa_context_get_state(ctx) == PA_CONTEXT_READY; }

  // The loop's lock held. The connection always reports server changes: there is one connection,
  // shared by `read` and the watcher.
  bool connect_locked() {
    if (connected_locked()) return true;
    drop_context_locked();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillon");
    ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Quillon", props);
    pa_proplist_free(props);
    if (ctx == nullptr) return false;
    pa_context_set_state_callback(ctx, &Impl::on_state, this);
    // Looked up at every attempt: a server that comes after the shell may make its socket only then.
    const std::optional<std::string> address = soundserver::FallbackAddress();
    if (pa_context_connect(ctx, address ? address->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context_locked();
      return false;
    }
    wait_locked([&] {
      const pa_context_state_t st = pa_context_get_state(ctx);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!connected_locked()) {
      drop_context_locked();
      return false;
    }
    {
      std::lock_guard lock(mu);
      ready = true;
      fresh = true;
    }
    pa_context_set_subscribe_callback(ctx, &Impl::on_event, this);
    forget(pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    forget(pa_context_get_server_info(ctx, &Impl::on_server_info, this));
    return true;
  }

  std::mutex start_mu;
  bool start_loop() {
    std::lock_guard lock(start_mu);
    if (loop != nullptr) return true;
    loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return false;
    pa_threaded_mainloop_set_name(loop, "shell-pulse");
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
      return false;
    }
    return true;
  }

  static void on_state(pa_context* c, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      std::lock_guard lock(self->mu);
      self->lost = true;
      if (self->ready) ++self->pending;  // the server went away: the names are gone with it
      self->ready = false;
      self->cv.notify_all();
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    forget(pa_context_get_server_info(c, &Impl::on_server_info, ud));
  }

  // On the loop's thread: one change per default that differs from the last seen.
  static void on_server_info(pa_context*, const pa_server_info* i, void* ud) {
    if (i == nullptr) return;
    auto* self = static_cast<Impl*>(ud);
    std::pair<std::string, std::string> now{i->default_source_name ? i->default_source_name : "",
                                            i->default_sink_name ? i->default_sink_name : ""};
    std::lock_guard lock(self->mu);
    if (self->fresh) {
      ++self->pending;
      self->fresh = false;
    } else if (self->last) {
      self->pending += (now.first != self->last->first) + (now.second != self->last->second);
    }
    self->last = std::move(now);
    self->cv.notify_all();
  }

  void watch_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, kRetry, [&] { return stop || pending > 0 || lost; });
      if (stop) return;
      if (pending > 0) {
        --pending;
        auto fn = changed;
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (lost) {
        lock.unlock();
        pa_threaded_mainloop_lock(loop);
        const bool ok = connect_locked();
        // Before the loop can run again: a connection that fails at once must leave `lost` set.
        lock.lock();
        if (ok) lost = false;
        pa_threaded_mainloop_unlock(loop);
        if (!ok) cv.wait_for(lock, kRetry, [&] { return stop; });
      }
    }
  }
};

PulseDevices::PulseDevices() : impl_(std::make_unique<Impl>()) {}
PulseDevices::~PulseDevices() = default;

DeviceNames PulseDevices::read() {
  Impl& m = *impl_;
  if (!m.start_loop()) return DeviceNames{std::nullopt, std::nullopt, /*server_away=*/true};
  pa_threaded_mainloop_lock(m.loop);
  DeviceNames names;
  names.server_away = !m.connect_locked();
  m.read_away = names.server_away;
  if (!names.server_away) {
    struct Defaults {
      Impl* m;
      bool done = false;
      std::string source, sink;
    } d{&m, false, {}, {}};
    const bool ok = m.await_locked(pa_context_get_server_info(
        m.ctx,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* d = static_cast<Defaults*>(ud);
          if (i != nullptr) {
            d->source = i->default_source_name ? i->default_source_name : "";
            d->sink = i->default_sink_name ? i->default_sink_name : "";
            d->done = true;
          }
          pa_threaded_mainloop_signal(d->m->loop, 0);
        },
        &d));
    struct Name {
      Impl* m;
      std::optional<std::string> text;
    };
    if (ok && d.done && !d.source.empty()) {
      Name n{&m, std::nullopt};
      m.await_locked(pa_context_get_source_info_by_name(
          m.ctx, d.source.c_str(),
          [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* n = static_cast<Name*>(ud);
            if (eol == 0 && i != nullptr && !n->text) n->text = i->description ? i->description : "";
            pa_threaded_mainloop_signal(n->m->loop, 0);
          },
          &n));
      names.input = std::move(n.text);
    }
    if (ok && d.done && !d.sink.empty()) {
      Name n{&m, std::nullopt};
      m.await_locked(pa_context_get_sink_info_by_name(
          m.ctx, d.sink.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            auto* n = static_cast<Name*>(ud);
            if (eol == 0 && i != nullptr && !n->text) n->text = i->description ? i->description : "";
            pa_threaded_mainloop_signal(n->m->loop, 0);
          },
          &n));
      names.output = std::move(n.text);
    }
  }
  pa_threaded_mainloop_unlock(m.loop);
  return names;
}

void PulseDevices::watch(std::function<void()> changed) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.changed || !changed) return;
    m.changed = std::move(changed);
    m.pending = 0;
  }
  if (!m.start_loop()) return;
  pa_threaded_mainloop_lock(m.loop);
  const bool ok = m.connect_locked();
  {
    // The connection the watch starts over is what later readings are compared with, and its own
    // first reading, still to come on the loop, is no change; unless the last reading before the
    // watch found no server, which this one would then correct.
    std::lock_guard lock(m.mu);
    if (!m.read_away) m.fresh = false;
    m.lost = !ok;
  }
  pa_threaded_mainloop_unlock(m.loop);
  m.watcher = NamedThread("pulse-devices", [&m] { m.watch_loop(); });
}

}  // namespace quillon::host::pulse

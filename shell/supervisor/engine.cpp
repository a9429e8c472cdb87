/*
 * Keeps one engine program running on the "engine-superv" thread and lets the rest of the shell
 * send it requests. Supervisor::run loops over instances: instance spawns the engine, completes
 * hello and publishes Ready, and running then sleeps on the shared control channel until an event
 * ends that instance. Events come from the connection handler (closed), the "engine-ping" thread
 * (timeout), the "engine-exit" thread (exit) and the restart and shutdown calls. Each event
 * carries the instance's generation, so events from an earlier instance are dropped.
 * handle_request waits on state_cv until the state is Ready and then sends through the published
 * connection. Crashes are retried with a growing backoff until too many fall within the window.
 */
#include "shell/supervisor/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

#include "common/context/context.h"
#include "common/thread/thread.h"
#include "shell/ipc/envelope.h"

namespace quillon::supervisor {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace el = eventlog;

namespace engine {
namespace {

// Restart and Shutdown use the default 0. Instances are numbered from 1, so 0 never marks an event
// as belonging to the current instance.
SupervisorEvent event_of(SupervisorEvent::Kind kind, std::uint64_t generation = 0) {
  SupervisorEvent ev;
  ev.kind = kind;
  ev.generation = generation;
  return ev;
}

// The RpcHandler of one engine connection.
class ConnectionHandler : public ipc::RpcHandler {
 public:
  ConnectionHandler(std::shared_ptr<SupervisorShared> shared, std::shared_ptr<EngineListener> listener,
                    std::shared_ptr<el::EventLog> log, std::uint64_t generation)
      : shared_(std::move(shared)),
        listener_(std::move(listener)),
        log_(std::move(log)),
        generation_(generation) {}

  void on_notification(const std::string& method, const json::Value& params) override {
    listener_->notification(method, params);
  }
  ipc::RpcResult on_request(const std::string& method, const json::Value& params) override {
    return listener_->request(method, params);
  }
  void on_line_discarded(std::uint64_t len, std::uint32_t consecutive) override {
    ipc::line::log_discarded(*log_, "engine", len, consecutive);
  }
  // The generation lets running ignore a close that comes late from the connection of an earlier
  // instance.
  void on_closed(ipc::CloseReason reason) override {
    SupervisorEvent ev = event_of(SupervisorEvent::Kind::ConnectionClosed, generation_);
    ev.reason = reason;
    (void)shared_->control.send(std::move(ev));
  }

 private:
  std::shared_ptr<SupervisorShared> shared_;
  std::shared_ptr<EngineListener> listener_;
  std::shared_ptr<el::EventLog> log_;
  std::uint64_t generation_;
};

class Client : public EngineClient {
 public:
  // Holds only a reference, so it is good only while the connection lives. instance() uses it just
  // for the ready_hook call.
  explicit Client(ipc::RpcConnection& conn) : conn_(conn) {}
  ipc::RpcResult request(std::string_view method, const json::Value& params) override {
    return ipc::envelope::request(conn_, method, params);
  }

 private:
  ipc::RpcConnection& conn_;
};

// The body of "engine-ping".
void ping_loop(std::shared_ptr<ipc::RpcConnection> conn, std::uint64_t generation,
               std::shared_ptr<SupervisorShared> shared, Context stop, std::chrono::nanoseconds interval,
               std::chrono::nanoseconds timeout) {
  // WaitFor returns true once stop is cancelled, so each pass first sleeps one interval, and the
  // loop ends when running calls stop_ping. A Remote or other error keeps the pings going. Closed
  // ends the loop without an event, because on_closed already reports it.
  while (!stop.WaitFor(std::chrono::duration_cast<Clock::duration>(interval))) {
    auto r = ipc::envelope::send_request(*conn, "ping", json::Value::Object(), timeout);
    if (r) continue;
    const ipc::RpcError e = ipc::rpc_error_of(r.error());
    if (e.variant == ipc::RpcError::Variant::Timeout) {
      (void)shared->control.send(event_of(SupervisorEvent::Kind::PingTimeout, generation));
      return;
    }
    if (e.variant == ipc::RpcError::Variant::Closed) return;
  }
}

class Supervisor {
 public:
  Supervisor(EngineSupervisorConfig config, std::shared_ptr<EngineListener> listener,
             std::shared_ptr<el::EventLog> log, std::shared_ptr<el::HelperLog> stderr_log,
             std::shared_ptr<SupervisorShared> shared)
      : config_(std::move(config)),
        listener_(std::move(listener)),
        log_(std::move(log)),
        stderr_log_(std::move(stderr_log)),
        shared_(std::move(shared)) {}

  void run();

 private:
  enum class Next { Instance, Crash, Mismatch, Stopped };

  Next instance();
  bool watch_exit(ChildProcess& child, std::uint64_t generation);
  Next running(ChildProcess& child, const std::shared_ptr<ipc::RpcConnection>& conn,
               std::uint64_t generation);
  void shutdown_sequence(ChildProcess& child, ipc::RpcConnection& conn);
  Next crash_path();
  Next wait_restart();
  void publish(EngineState state, std::shared_ptr<ipc::RpcConnection> conn = nullptr);
  // Only the first Shutdown's promise is kept. A later one is destroyed with its event, which
  // breaks the promise and releases its waiter.
  void keep_ack(SupervisorEvent& ev) {
    if (!ack_) ack_ = std::move(ev.ack);
  }

  EngineSupervisorConfig config_;
  std::shared_ptr<EngineListener> listener_;
  std::shared_ptr<el::EventLog> log_;
  std::shared_ptr<el::HelperLog> stderr_log_;
  std::shared_ptr<SupervisorShared> shared_;
  std::uint64_t generation_ = 0;
  // When the recent crashes happened; crash_path trims it to crash_window before counting.
  std::deque<Clock::time_point> crashes_;
  std::shared_ptr<std::promise<void>> ack_;
};

void Supervisor::publish(EngineState state, std::shared_ptr<ipc::RpcConnection> conn) {
  {
    std::lock_guard lock(shared_->state_mu);
    shared_->state = state;
    // A connection is published only with Ready, so handle_request never sends through one while
    // another state is shown.
    shared_->connection = state.kind == EngineState::Kind::Ready ? std::move(conn) : nullptr;
  }
  shared_->state_cv.notify_all();
  // Called after the lock is released, so the listener may call handle_request or features without
  // a deadlock.
  listener_->state_changed(state);
}

void Supervisor::run() {
  Next next = Next::Instance;
  while (next != Next::Stopped) {
    next = instance();
    // crash_path returns only Instance or Stopped. A Mismatch comes only from instance() and then
    // waits for an explicit Restart, with no backoff.
    if (next == Next::Crash) next = crash_path();
    if (next == Next::Mismatch) {
      publish(EngineState::of(EngineState::Kind::Mismatch));
      next = wait_restart();
    }
  }
  publish(EngineState::of(EngineState::Kind::Stopped));
  // Set after Stopped is published, so a shutdown caller that wakes up sees the final state.
  if (ack_) ack_->set_value();
  // Later senders learn that the supervisor is gone; a Shutdown still queued wakes its waiter.
  shared_->control.close_receiving();
}

Supervisor::Next Supervisor::instance() {
  // Pre-increment: the first instance is 1, the next 2, and 0 stays free for untagged events.
  const std::uint64_t generation = ++generation_;
  auto spawned = spawn_child(config_.engine_path, {"serve"});
  if (!spawned) {
    el::write(*log_, el::Level::Error, "engine.spawn_failed",
              {el::field_id("err_kind", err_kind(spawned.error()))});
    return Next::Crash;
  }
  ChildProcess child = std::move(*spawned);
  el::write(*log_, el::Level::Info, "engine.spawned",
            {el::int_field("pid", child.pid()),
             el::int_field("generation", static_cast<std::int64_t>(generation))});
  // The copy is started before hello, so whatever the engine writes to standard error while it
  // starts also reaches its log.
  copy_stderr(std::move(child.proc->Stderr()), stderr_log_);
  auto handler = std::make_shared<ConnectionHandler>(shared_, listener_, log_, generation);
  auto conn = ipc::line::connect(child.proc->Stdin().Release(), child.proc->Stdout().Release(), handler);

  auto reply = ipc::envelope::send_request(
      *conn, "hello", hello_params(config_.app_version, config_.dirs, config_.dev), config_.hello_timeout);
  const std::optional<ipc::RpcError> failed =
      reply ? std::nullopt : std::optional(ipc::rpc_error_of(reply.error()));
  // Only a Remote error of the protocol-mismatch kind becomes Mismatch. A timeout, a close or a
  // bad reply counts as a crash and goes through backoff.
  if (failed && failed->variant == ipc::RpcError::Variant::Remote &&
      failed->error.Kind == protocol::KindProtocolMismatch.Name) {
    el::write(*log_, el::Level::Error, "engine.protocol_mismatch");
    ipc::line::close(*conn, ipc::CloseReason::Local);
    kill_child(child, 2s);
    return Next::Mismatch;
  }
  std::string why;
  std::string version;
  std::vector<std::string> features;
  if (!reply) {
    why = failed->name();
  } else {
    const json::Value& r = *reply;
    const json::Value* protocol = r.IsObject() ? r.FindExact("protocol") : nullptr;
    const json::Value* proc = r.IsObject() ? r.FindExact("proc") : nullptr;
    const json::Value* ver = r.IsObject() ? r.FindExact("version") : nullptr;
    // An integer: a floating-point 1.0 does not count.
    const bool protocol_ok =
        protocol != nullptr && protocol->IsNumber() && protocol->Int64() == protocol::kProtocolVersion;
    if (!protocol_ok || proc == nullptr || !proc->IsString() || proc->Str() != "engine" || ver == nullptr ||
        !ver->IsString()) {
      why = "bad_reply";
    } else {
      version = ver->Str();
      // features is optional: a missing or non-array value gives an empty list, and non-string
      // items are skipped.
      if (const json::Value* f = r.FindExact("features"); f != nullptr && f->IsArray()) {
        for (const json::Value& item : f->Items()) {
          if (item.IsString()) features.push_back(item.Str());
        }
      }
    }
  }
  if (!why.empty()) {
    el::write(*log_, el::Level::Error, "engine.hello_failed", {el::field_id("why", why)});
    ipc::line::close(*conn, ipc::CloseReason::Local);
    kill_child(child, 500ms);
    return Next::Crash;
  }

  // The hook runs before Ready is published, so requests through handle_request keep waiting until
  // it returns.
  if (config_.ready_hook) {
    Client client(*conn);
    config_.ready_hook(client);
  }
  const bool summaries = std::find(features.begin(), features.end(), "summaries") != features.end();
  el::write(*log_, el::Level::Info, "engine.ready", {el::bool_field("summaries", summaries)});
  publish(EngineState::ready(std::move(version), std::move(features)), conn);
  return running(child, conn, generation);
}

bool Supervisor::watch_exit(ChildProcess& child, std::uint64_t generation) {
  // false makes running look for the exit every 20 ms instead of waiting for an Exited event.
  if (child.proc->ExitFd() < 0) return false;
  // Its own copy: the descriptor outlives the child's handle if this thread is slow to look.
  int fd = ::fcntl(child.proc->ExitFd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  try {
    NamedThread("engine-exit", [fd, generation, shared = shared_] {
      pollfd p{fd, POLLIN, 0};
      // A timeout of -1 blocks until the descriptor reports the exit. EINTR only restarts the
      // poll.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
      (void)shared->control.send(event_of(SupervisorEvent::Kind::Exited, generation));
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    return false;
  }
  return true;
}

Supervisor::Next Supervisor::running(ChildProcess& child, const std::shared_ptr<ipc::RpcConnection>& conn,
                                     std::uint64_t generation) {
  // stop is cancelled by stop_ping after the loop, on every way out of running.
  auto [stop, stop_ping] = Context::WithCancel(Context::Background());
  try {
    NamedThread("engine-ping", [conn, generation, shared = shared_, stop = stop,
                                interval = config_.ping_interval, timeout = config_.ping_timeout] {
      ping_loop(conn, generation, shared, stop, interval, timeout);
    }).detach();
  } catch (const std::system_error&) {
    // Without pings a hung engine goes unnoticed, but one that ends is still seen below.
  }

  // The engine's end wakes this loop through an event, so a supervisor at rest sleeps until
  // something happens. Without an exit descriptor the loop looks for the end every 20 ms.
  const bool exit_watched = watch_exit(child, generation);
  Next next = Next::Crash;
  for (;;) {
    // Checked before each wait, so an exit is noticed even when its Exited event belongs to
    // another generation or never comes.
    if (child.try_status()) break;
    std::optional<SupervisorEvent> ev =
        exit_watched ? shared_->control.recv() : shared_->control.recv_until(Clock::now() + 20ms);
    // With exit watching, recv returns nothing only once the channel is closed. With polling,
    // nothing means the 20 ms passed, so the loop looks again.
    if (!ev) {
      if (exit_watched) break;  // the channel is gone: nobody will ask for anything any more
      continue;
    }
    // A ConnectionClosed or PingTimeout of another generation is stale and matches no branch
    // below, so it is dropped.
    const bool current = ev->generation == generation;
    if (ev->kind == SupervisorEvent::Kind::Exited) continue;  // seen by try_status above
    if (ev->kind == SupervisorEvent::Kind::ConnectionClosed && current) {
      el::write(*log_, el::Level::Warn, "engine.connection_closed",
                {el::field_id("reason", ipc::close_reason_name(ev->reason))});
      // A closed connection gets 300 ms to exit before SIGKILL; a ping timeout below gets none,
      // because the engine is taken to be hung.
      kill_child(child, 300ms);
      break;
    }
    if (ev->kind == SupervisorEvent::Kind::PingTimeout && current) {
      el::write(*log_, el::Level::Error, "engine.ping_timeout");
      ipc::line::close(*conn, ipc::CloseReason::Local);
      kill_child(child, 0ns);
      break;
    }
    if (ev->kind == SupervisorEvent::Kind::Shutdown) {
      keep_ack(*ev);
      shutdown_sequence(child, *conn);
      next = Next::Stopped;
      break;
    }
  }
  stop_ping();
  ipc::line::close(*conn, ipc::CloseReason::Local);
  // Only a crash logs the exit. kill_child has waited for the child, so try_status is sure to hold
  // a status here.
  if (next == Next::Crash) {
    kill_child(child, 0ns);
    const process::ExitStatus st = *child.try_status();
    el::write(*log_, el::Level::Warn, "engine.exited",
              {el::int_field("code", st.Code), el::bool_field("signaled", st.Signal != 0)});
  }
  return next;
}

void Supervisor::shutdown_sequence(ChildProcess& child, ipc::RpcConnection& conn) {
  // Once Stopping is published, handle_request fails new requests with Closed instead of waiting.
  publish(EngineState::of(EngineState::Kind::Stopping));
  auto r =
      ipc::envelope::send_request(conn, "shutdown", json::Value::Object(), config_.shutdown_request_timeout);
  el::write(*log_, el::Level::Info, "engine.shutdown", {el::bool_field("answered", r.has_value())});
  // Whether or not shutdown was answered, the engine gets exit_wait to end, then SIGTERM, then
  // SIGKILL one second later.
  if (!wait_exit(child, config_.exit_wait)) {
    el::write(*log_, el::Level::Warn, "engine.terminated");
    (void)child.proc->Signal(SIGTERM);
    kill_child(child, 1s);
  }
}

Supervisor::Next Supervisor::crash_path() {
  const auto now = Clock::now();
  // Drops crashes older than the window. For example, with a 60 s window and crashes at 0 s and 10
  // s, a crash at 70 s removes the one at 0 s and counts n = 2.
  std::erase_if(crashes_, [&](Clock::time_point t) { return t <= now && now - t >= config_.crash_window; });
  crashes_.push_back(now);
  const auto n = static_cast<std::uint32_t>(crashes_.size());
  if (n >= config_.max_crashes) {
    el::write(*log_, el::Level::Error, "engine.gave_up", {el::int_field("crashes", n)});
    publish(EngineState::of(EngineState::Kind::GaveUp));
    // After GaveUp only a Restart brings the engine back. The count is cleared, so the next crash
    // starts at attempt 1.
    if (wait_restart() == Next::Stopped) return Next::Stopped;
    crashes_.clear();
    return Next::Instance;
  }
  // The wait doubles per crash: with a 500 ms base, n = 1 waits 500 ms and n = 3 waits 2 s.
  const auto wait = config_.backoff_base * (std::int64_t{1} << (n - 1));
  el::write(*log_, el::Level::Warn, "engine.restarting",
            {el::int_field("attempt", n), el::millis_field("wait", wait)});
  publish(EngineState::restarting(n));
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  // recv_until returns nothing at the deadline. A Restart ends the wait early, and any other event
  // is dropped.
  while (std::optional<SupervisorEvent> ev = shared_->control.recv_until(until)) {
    if (ev->kind == SupervisorEvent::Kind::Restart) break;
    if (ev->kind == SupervisorEvent::Kind::Shutdown) {
      keep_ack(*ev);
      return Next::Stopped;
    }
  }
  return Next::Instance;
}

Supervisor::Next Supervisor::wait_restart() {
  while (std::optional<SupervisorEvent> ev = shared_->control.recv()) {
    if (ev->kind == SupervisorEvent::Kind::Restart) return Next::Instance;
    if (ev->kind == SupervisorEvent::Kind::Shutdown) {
      keep_ack(*ev);
      return Next::Stopped;
    }
  }
  // The channel is closed, so no Restart can come.
  return Next::Stopped;
}

}  // namespace

std::shared_ptr<SupervisorShared> spawn_engine_supervisor(EngineSupervisorConfig config,
                                                          std::shared_ptr<EngineListener> listener,
                                                          std::shared_ptr<el::EventLog> log,
                                                          std::shared_ptr<el::HelperLog> stderr_log) {
  auto shared = std::make_shared<SupervisorShared>();
  auto sup = std::make_shared<Supervisor>(std::move(config), std::move(listener), std::move(log),
                                          std::move(stderr_log), shared);
  try {
    // The lock covers storing the thread, so shutdown cannot swap out a half-assigned value.
    std::lock_guard lock(shared->join_mu);
    shared->thread = NamedThread("engine-superv", [sup] { sup->run(); });
  } catch (const std::system_error&) {
    // The state stays Starting: requests time out, shutdown has nothing to wait for.
  }
  return shared;
}

ipc::RpcResult handle_request(SupervisorShared& shared, std::string_view method, const json::Value& params) {
  // The whole request, including the wait for Ready, must fit within this method's default
  // timeout.
  const auto deadline = Clock::now() + ipc::envelope::default_timeout(method);
  std::unique_lock lock(shared.state_mu);
  for (;;) {
    switch (shared.state.kind) {
      case EngineState::Kind::Ready:
        if (shared.connection) {
          std::shared_ptr<ipc::RpcConnection> conn = shared.connection;
          lock.unlock();
          return ipc::envelope::send_request(*conn, method, params,
                                             std::max(deadline - Clock::now(), Clock::duration::zero()));
        }
        // A Ready state without a connection is treated like Starting: it waits.
        [[fallthrough]];
      case EngineState::Kind::Starting:
      case EngineState::Kind::Restarting:
        if (Clock::now() >= deadline) return Fail(ipc::RpcError::timeout());
        // A spurious or unrelated wakeup just runs the switch again, and the deadline check ends
        // the wait.
        shared.state_cv.wait_until(lock, deadline);
        break;
      // Mismatch, GaveUp, Stopping and Stopped fail at once instead of waiting.
      default:
        return Fail(ipc::RpcError::closed());
    }
  }
}

void restart(SupervisorShared& shared) {
  (void)shared.control.send(event_of(SupervisorEvent::Kind::Restart));
}

void shutdown(SupervisorShared& shared) {
  SupervisorEvent ev = event_of(SupervisorEvent::Kind::Shutdown);
  ev.ack = std::make_shared<std::promise<void>>();
  std::future<void> acked = ev.ack->get_future();
  // A Shutdown the supervisor drops unanswered breaks the promise, which ends this wait too.
  if (shared.control.send(std::move(ev))) acked.wait_for(30s);
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(shared.join_mu);
    // Swapped out under the lock, so only one caller ever joins the thread.
    thread.swap(shared.thread);
  }
  if (thread && thread->joinable()) thread->join();
}

std::optional<std::vector<std::string>> features(SupervisorShared& shared) {
  std::lock_guard lock(shared.state_mu);
  if (shared.state.kind != EngineState::Kind::Ready) return std::nullopt;
  return shared.state.features;
}

}  // namespace engine

void EngineHandle::set(std::shared_ptr<SupervisorShared> shared) {
  std::lock_guard lock(mu_);
  // The first non-null value set is kept, and later calls change nothing.
  if (!shared_) shared_ = std::move(shared);
}

std::shared_ptr<SupervisorShared> EngineHandle::get() const {
  std::lock_guard lock(mu_);
  return shared_;
}

// Blocks with no time limit, checking every 5 ms until set has been called.
std::shared_ptr<SupervisorShared> EngineHandle::wait_set() {
  for (;;) {
    if (auto s = get()) return s;
    std::this_thread::sleep_for(5ms);
  }
}

ipc::RpcResult EngineHandle::request(std::string_view method, const json::Value& params) {
  return engine::handle_request(*wait_set(), method, params);
}

void EngineHandle::restart() { engine::restart(*wait_set()); }

void EngineHandle::shutdown() { engine::shutdown(*wait_set()); }

// Unlike the calls above, this one does not wait: nothing until set has been called.
std::optional<std::vector<std::string>> EngineHandle::features() const {
  auto s = get();
  if (!s) return std::nullopt;
  return engine::features(*s);
}

}  // namespace quillon::supervisor

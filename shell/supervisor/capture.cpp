/*
 * Starts the capture program as a child, talks to it by line-based RPC over its stdin and stdout,
 * and returns a CaptureSession once its hello answer shows the expected protocol and process kind.
 * A detached capture-watch thread polls the child every 20 ms, runs a stall check on the recorded
 * tracks, and when the child exits marks it exited, closes the connection and reports the exit
 * with whether a stop was under way. The session, the watcher and the connection handler share a
 * stopping flag, an exited flag, a TrackWatch whose folder is set by a successful start and whose
 * ended is set by a capture.stopped notification, and the child under its mutex. The stall check
 * does nothing until a start has set the folder.
 */
#include "shell/supervisor/capture.h"

#include <signal.h>
#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "common/thread/thread.h"
#include "core/protocol/message.h"
#include "core/store/session.h"
#include "shell/ipc/envelope.h"

namespace quillon::supervisor {
namespace {

using namespace std::chrono_literals;
namespace el = eventlog;

// The watcher polls every 20 ms, but track sizes are read at most this often.
constexpr auto kTrackCheckEvery = 500ms;

class ConnectionHandler : public ipc::RpcHandler {
 public:
  ConnectionHandler(std::shared_ptr<CaptureEvents> events, std::shared_ptr<el::EventLog> log,
                    std::shared_ptr<TrackWatch> tracks)
      : events_(std::move(events)), log_(std::move(log)), tracks_(std::move(tracks)) {}

  void on_notification(const std::string& method, const json::Value& params) override {
    // Marks the tracks ended before passing the notification on, so the stall check stops warning
    // once the program has reported its own end.
    if (method == "capture.stopped") {
      std::lock_guard lock(tracks_->mu);
      tracks_->ended = true;
    }
    events_->notification(method, params);
  }
  // The capture program may not ask the shell anything.
  ipc::RpcResult on_request(const std::string&, const json::Value&) override {
    return Fail(ipc::RpcError::remote(protocol::Errorf(protocol::KindMethodNotFound, "Method not found.")));
  }
  void on_line_discarded(std::uint64_t len, std::uint32_t consecutive) override {
    ipc::line::log_discarded(*log_, "capture", len, consecutive);
  }
  // The watcher notices the end of the program.
  void on_closed(ipc::CloseReason) override {}

 private:
  std::shared_ptr<CaptureEvents> events_;
  std::shared_ptr<el::EventLog> log_;
  std::shared_ptr<TrackWatch> tracks_;
};

// The bytes of both tracks of a session folder; a missing track counts 0.
std::int64_t TrackBytes(const std::string& folder) {
  std::int64_t total = 0;
  for (const char* track : {"/audio/mic.caf", "/audio/system.caf"}) {
    struct stat st {};
    // lstat does not follow symlinks, and only regular files are counted; any other entry adds 0.
    if (::lstat((folder + track).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

// Tells the person once per stall when the tracks of a running recording stand still. The clock
// starts with the first track bytes, so a program that never wrote any is left to its own reports.
class StallCheck {
 public:
  StallCheck(std::shared_ptr<TrackWatch> tracks, std::shared_ptr<std::atomic<bool>> stopping,
             std::shared_ptr<CaptureEvents> events, std::shared_ptr<el::EventLog> log)
      : tracks_(std::move(tracks)),
        stopping_(std::move(stopping)),
        events_(std::move(events)),
        log_(std::move(log)) {}

  // Called on every 20 ms watcher pass; next_ limits the file checks to one per kTrackCheckEvery.
  void poll() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + kTrackCheckEvery;
    std::string folder;
    {
      std::lock_guard lock(tracks_->mu);
      if (tracks_->ended) return;
      folder = tracks_->folder;
    }
    // Nothing is checked before a start sets the folder or once a stop or shutdown is under way.
    if (folder.empty() || stopping_->load()) return;
    const std::int64_t bytes = TrackBytes(folder);
    // Any growth restarts the stall clock and rearms the warning.
    if (bytes > bytes_) {
      bytes_ = bytes;
      grew_ = now;
      warned_ = false;
      return;
    }
    // Example: bytes grew to 4096 at time t and then stand still; polls until t +
    // kTracksStallLimit return here, the first poll after that warns, and no more warnings come
    // until the bytes grow again.
    if (bytes_ == 0 || warned_ || now - grew_ < kTracksStallLimit) return;
    warned_ = true;
    el::write(*log_, el::Level::Warn, "capture.tracks_stalled");
    events_->notification("capture.warning",
                          json::Value::Object({{"text", json::Value::String(std::string(kTracksStalled))}}));
  }

 private:
  std::shared_ptr<TrackWatch> tracks_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::shared_ptr<CaptureEvents> events_;
  std::shared_ptr<el::EventLog> log_;
  // Starts at the clock's epoch, so the first poll checks the files at once.
  std::chrono::steady_clock::time_point next_{};
  std::chrono::steady_clock::time_point grew_{};
  std::int64_t bytes_ = 0;
  bool warned_ = false;
};

// The body of "capture-watch".
void watch_child(std::shared_ptr<WatchedChild> child, std::shared_ptr<ipc::RpcConnection> conn,
                 std::shared_ptr<std::atomic<bool>> stopping, std::shared_ptr<std::atomic<bool>> exited,
                 std::shared_ptr<CaptureEvents> events, std::shared_ptr<TrackWatch> tracks,
                 std::shared_ptr<el::EventLog> log) {
  std::optional<process::ExitStatus> status;
  StallCheck stall(std::move(tracks), stopping, events, std::move(log));
  for (;;) {
    {
      // Read under the child mutex, which wait_exit, pid and kill also take.
      std::lock_guard lock(child->mu);
      status = child->child.try_status();
    }
    if (status) break;
    stall.poll();
    std::this_thread::sleep_for(20ms);
  }
  // Set before the connection closes, so pid() stops returning the pid of a child already gone.
  exited->store(true);
  ipc::line::close(*conn, ipc::CloseReason::Local);
  CaptureExit exit;
  // A negative code is left unset on the exit.
  if (status->Code >= 0) exit.code = status->Code;
  // Tells the listener whether the exit came during a stop or terminate, which the orchestrator
  // counts as expected.
  exit.stopping = stopping->load();
  events->exited(exit);
}

}  // namespace

CaptureSession::CaptureSession(std::shared_ptr<ipc::RpcConnection> connection,
                               std::shared_ptr<WatchedChild> child,
                               std::shared_ptr<std::atomic<bool>> stopping,
                               std::shared_ptr<std::atomic<bool>> exited, std::shared_ptr<el::EventLog> log,
                               std::shared_ptr<TrackWatch> tracks)
    : connection_(std::move(connection)),
      child_(std::move(child)),
      stopping_(std::move(stopping)),
      exited_(std::move(exited)),
      log_(std::move(log)),
      tracks_(tracks ? std::move(tracks) : std::make_shared<TrackWatch>()) {}

Result<std::string> CaptureSession::start(const std::string& recordings_dir, const json::Value& options) {
  json::Value params =
      json::Value::Object({{"recordings_dir", json::Value::String(recordings_dir)}, {"options", options}});
  // The program gets up to 120 s to answer the start.
  auto r = ipc::envelope::send_request(*connection_, "capture.start", params, 120s);
  if (!r) return std::unexpected(std::move(r.error()));
  const json::Value* id = r->IsObject() ? r->FindExact("session_id") : nullptr;
  // A recording without a session id could be neither stopped by name nor handed over; the id names
  // a folder under the recordings and reaches notifications, so one that breaks the store's rule for
  // ids (a path, markup) is no better.
  if (id == nullptr || !id->IsString() || !store::ValidID(id->Str())) return Fail(ipc::RpcError::closed());
  {
    std::lock_guard lock(tracks_->mu);
    // The folder is set only for a valid id, so the stall check never looks outside the recordings
    // folder.
    tracks_->folder = recordings_dir + "/" + id->Str();
  }
  return id->Str();
}

Status CaptureSession::stop() {
  // Set before the request, so an exit during the stop is reported as expected.
  stopping_->store(true);
  auto r = ipc::envelope::send_request(*connection_, "capture.stop", json::Value::Object(), 10s);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

void CaptureSession::wait_exit(std::chrono::nanoseconds timeout) {
  stopping_->store(true);
  // Holding the child mutex through the wait also blocks the watcher's polling until this returns.
  std::lock_guard lock(child_->mu);
  if (engine::wait_exit(child_->child, timeout)) return;
  // The program did not leave within the timeout: it is logged, sent SIGTERM, and then passed to
  // engine::kill_child with 1 s.
  el::write(*log_, el::Level::Warn, "capture.killed");
  (void)child_->child.proc->Signal(SIGTERM);
  engine::kill_child(child_->child, 1s);
}

void CaptureSession::terminate(std::chrono::nanoseconds timeout) {
  stopping_->store(true);
  // Closing the connection first ends the program's input, which lets it finish on its own before
  // wait_exit falls back to signals.
  ipc::line::close(*connection_, ipc::CloseReason::Local);
  wait_exit(timeout);
}

std::optional<pid_t> CaptureSession::pid() {
  // Empty once the watcher has seen the exit.
  if (exited_->load()) return std::nullopt;
  std::lock_guard lock(child_->mu);
  return child_->child.pid();
}

Result<std::shared_ptr<CaptureSession>> CaptureLauncher::launch(std::shared_ptr<CaptureEvents> events) const {
  auto spawned = engine::spawn_child(capture_path, {});
  // A spawn failure is logged with its error kind only, and the caller gets the fixed
  // kCouldNotStart text.
  if (!spawned) {
    el::write(*event_log, el::Level::Error, "capture.spawn_failed",
              {el::field_id("err_kind", err_kind(spawned.error()))});
    return Fail(std::string(kCouldNotStart));
  }
  el::write(*event_log, el::Level::Info, "capture.spawned", {el::int_field("pid", spawned->pid())});
  // The program's stderr is copied to its own log.
  engine::copy_stderr(std::move(spawned->proc->Stderr()), capture_stderr_log);
  auto tracks = std::make_shared<TrackWatch>();
  // The program's stdin and stdout become the connection's write and read ends.
  auto conn = ipc::line::connect(spawned->proc->Stdin().Release(), spawned->proc->Stdout().Release(),
                                 std::make_shared<ConnectionHandler>(events, event_log, tracks));
  auto child = std::make_shared<WatchedChild>();
  child->child = std::move(*spawned);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  try {
    NamedThread("capture-watch", [child, conn, stopping, exited, events, tracks, log = event_log] {
      watch_child(child, conn, stopping, exited, events, tracks, log);
    }).detach();
  } catch (const std::system_error&) {
    // The launch goes on; this program's exit then reaches nobody.
  }

  // The hello must answer within 5 s with protocol equal to kProtocolVersion and proc "capture";
  // anything else, a failed request included, leaves ok false.
  auto reply = ipc::envelope::send_request(*conn, "hello", hello_params(app_version, dirs, dev), 5s);
  bool ok = false;
  if (reply && reply->IsObject()) {
    const json::Value* protocol = reply->FindExact("protocol");
    const json::Value* proc = reply->FindExact("proc");
    ok = protocol != nullptr && protocol->IsNumber() && protocol->Int64() == protocol::kProtocolVersion &&
         proc != nullptr && proc->IsString() && proc->Str() == "capture";
  }
  if (!ok) {
    // A program that did not answer never stays behind; its exit still reaches the watcher.
    stopping->store(true);
    ipc::line::close(*conn, ipc::CloseReason::Local);
    std::lock_guard lock(child->mu);
    // A timeout of 0 passes to kill_child at once, with no wait for a clean exit.
    engine::kill_child(child->child, 0ns);
    return Fail(std::string(kDidNotAnswer));
  }
  // Only a launch whose hello was answered correctly returns a session; it takes the same flags
  // and TrackWatch the watcher and handler hold.
  return std::make_shared<CaptureSession>(conn, child, stopping, exited, event_log, tracks);
}

}  // namespace quillon::supervisor

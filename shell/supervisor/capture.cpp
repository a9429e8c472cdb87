#include "shell/supervisor/capture.h"

#include <signal.h>

#include <system_error>
#include <thread>

#include "common/thread/thread.h"
#include "core/protocol/message.h"
#include "shell/ipc/envelope.h"

namespace quillon::supervisor {
namespace {

using namespace std::chrono_literals;
namespace el = eventlog;

class ConnectionHandler : public ipc::RpcHandler {
 public:
  ConnectionHandler(std::shared_ptr<CaptureEvents> events, std::shared_ptr<el::EventLog> log)
      : events_(std::move(events)), log_(std::move(log)) {}

  void on_notification(const std::string& method, const json::Value& params) override {
    events_->notification(method, params);
  }
  // The capture program may not ask the shell anything.
  ipc::RpcResult on_request(const std::string&, const json::Value&) override {
    return std::unexpected(
        ipc::RpcError::remote(protocol::Errorf(protocol::KindMethodNotFound, "Method not found.")));
  }
  void on_line_discarded(std::uint64_t len, std::uint32_t consecutive) override {
    ipc::line::log_discarded(*log_, "capture", len, consecutive);
  }
  // The watcher notices the end of the program.
  void on_closed(ipc::CloseReason) override {}

 private:
  std::shared_ptr<CaptureEvents> events_;
  std::shared_ptr<el::EventLog> log_;
};

// The body of "capture-watch".
void watch_child(std::shared_ptr<WatchedChild> child, std::shared_ptr<ipc::RpcConnection> conn,
                 std::shared_ptr<std::atomic<bool>> stopping, std::shared_ptr<std::atomic<bool>> exited,
                 std::shared_ptr<CaptureEvents> events) {
  std::optional<process::ExitStatus> status;
  for (;;) {
    {
      std::lock_guard lock(child->mu);
      status = child->child.try_status();
    }
    if (status) break;
    std::this_thread::sleep_for(20ms);
  }
  exited->store(true);
  ipc::line::close(*conn, ipc::CloseReason::Local);
  CaptureExit exit;
  if (status->Code >= 0) exit.code = status->Code;
  exit.stopping = stopping->load();
  events->exited(exit);
}

}  // namespace

CaptureSession::CaptureSession(std::shared_ptr<ipc::RpcConnection> connection,
                               std::shared_ptr<WatchedChild> child,
                               std::shared_ptr<std::atomic<bool>> stopping,
                               std::shared_ptr<std::atomic<bool>> exited, std::shared_ptr<el::EventLog> log)
    : connection_(std::move(connection)),
      child_(std::move(child)),
      stopping_(std::move(stopping)),
      exited_(std::move(exited)),
      log_(std::move(log)) {}

std::expected<std::string, ipc::RpcError> CaptureSession::start(const std::string& recordings_dir,
                                                                const json::Value& options) {
  json::Value params =
      json::Value::Object({{"recordings_dir", json::Value::String(recordings_dir)}, {"options", options}});
  auto r = ipc::envelope::send_request(*connection_, "capture.start", params, 120s);
  if (!r) return std::unexpected(std::move(r.error()));
  const json::Value* id = r->IsObject() ? r->FindExact("session_id") : nullptr;
  // A recording without a session id could be neither stopped by name nor handed over.
  if (id == nullptr || !id->IsString() || id->Str().empty()) return std::unexpected(ipc::RpcError::closed());
  return id->Str();
}

std::expected<void, ipc::RpcError> CaptureSession::stop() {
  stopping_->store(true);
  auto r = ipc::envelope::send_request(*connection_, "capture.stop", json::Value::Object(), 10s);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

void CaptureSession::wait_exit(std::chrono::nanoseconds timeout) {
  stopping_->store(true);
  std::lock_guard lock(child_->mu);
  if (engine::wait_exit(child_->child, timeout)) return;
  el::write(*log_, el::Level::Warn, "capture.killed");
  (void)child_->child.proc->Signal(SIGTERM);
  engine::kill_child(child_->child, 1s);
}

void CaptureSession::terminate(std::chrono::nanoseconds timeout) {
  stopping_->store(true);
  ipc::line::close(*connection_, ipc::CloseReason::Local);
  wait_exit(timeout);
}

std::optional<pid_t> CaptureSession::pid() {
  if (exited_->load()) return std::nullopt;
  std::lock_guard lock(child_->mu);
  return child_->child.pid();
}

Result<std::shared_ptr<CaptureSession>> CaptureLauncher::launch(std::shared_ptr<CaptureEvents> events) const {
  auto spawned = engine::spawn_child(capture_path, {});
  if (!spawned) {
    el::write(*event_log, el::Level::Error, "capture.spawn_failed",
              {el::field_id("err_kind", err_kind(spawned.error()))});
    return Fail(std::string(kCouldNotStart));
  }
  el::write(*event_log, el::Level::Info, "capture.spawned", {el::int_field("pid", spawned->pid())});
  engine::copy_stderr(std::move(spawned->proc->Stderr()), capture_stderr_log);
  auto conn = ipc::line::connect(spawned->proc->Stdin().Release(), spawned->proc->Stdout().Release(),
                                 std::make_shared<ConnectionHandler>(events, event_log));
  auto child = std::make_shared<WatchedChild>();
  child->child = std::move(*spawned);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  try {
    NamedThread("capture-watch", [child, conn, stopping, exited, events] {
      watch_child(child, conn, stopping, exited, events);
    }).detach();
  } catch (const std::system_error&) {
    // The launch goes on; this program's exit then reaches nobody.
  }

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
    engine::kill_child(child->child, 0ns);
    return Fail(std::string(kDidNotAnswer));
  }
  return std::make_shared<CaptureSession>(conn, child, stopping, exited, event_log);
}

}  // namespace quillon::supervisor

/*
 * Implements the child side of the protocol. A Server keeps a method-to-handler table and a gate
 * that admits only hello until the handshake succeeds, and nothing once shutting down. Run builds
 * a Conn, reads on a named thread and waits on stop_cv_ for a recorded exit, end of input or
 * cancellation. Handlers ask for an exit through want_exit_ (code + 1), and AfterReply records it
 * only once that reply is sent. Harden and ProtectStdout prepare the process and its descriptors.
 */
#include "core/protocol/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/process/process.h"
#include "common/text/utf8.h"
#include "common/thread/thread.h"

namespace quillon::protocol {
namespace {

// Chosen at compile time for the hello reply: any non-Apple build reports "linux".
constexpr std::string_view kBuiltOs =
#if defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif
// Any build that is not aarch64 reports "amd64".
constexpr std::string_view kBuiltArch =
#if defined(__aarch64__)
    "arm64";
#else
    "amd64";
#endif

struct HelloParams {
  // Optional so that a missing protocol can be told apart from a wrong number.
  std::optional<std::int64_t> protocol;
  std::string app_version;
  std::map<std::string, std::string> dirs;
  bool dev = false;
};

// True only for a present, non-empty absolute path of at most 4096 bytes with no NUL byte.
bool ValidDir(const std::map<std::string, std::string>& dirs, const std::string& name) {
  auto it = dirs.find(name);
  if (it == dirs.end()) return false;
  const std::string& p = it->second;
  return !p.empty() && p.size() <= 4096 && p.find('\0') == std::string::npos && p.front() == '/';
}

}  // namespace

// Zero settings take defaults. hello is registered here; a later Handle("hello") would replace it.
Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)), made_(Clock::now()) {
  if (cfg_.ProtocolVersion == 0) cfg_.ProtocolVersion = kProtocolVersion;
  if (cfg_.ShutdownGrace.count() <= 0) cfg_.ShutdownGrace = std::chrono::milliseconds(1500);
  log_ = cfg_.Log ? cfg_.Log : logx::New(cfg_.Proc);
  handlers_["hello"] = [this](const Context&, const Request& req) { return HandleHello(req); };
}

// Assigns into the map, so a second registration of a name replaces the first.
void Server::Handle(std::string method, Handler h) { handlers_[std::move(method)] = std::move(h); }

Result<json::Value> Server::Ping(const Context&, const Request&) {
  // Uptime is measured from construction, not from Run.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - made_).count();
  return json::Value::Object({{"uptime_ms", json::Value::Int(ms)}});
}

Result<json::Value> Server::Shutdown(const Context&, const Request&) {
  // down_ makes GateFor refuse later requests at once, and want_exit_ = 1 asks for exit code 0
  // after this reply.
  down_ = true;
  want_exit_ = 0 + 1;
  return json::Value::Object();
}

Handler Server::PingHandler() {
  return [this](const Context& c, const Request& r) { return Ping(c, r); };
}

Handler Server::ShutdownHandler() {
  return [this](const Context& c, const Request& r) { return Shutdown(c, r); };
}

void Server::HandleStubs() {
  for (const MethodSpec& row : Catalog()) {
    // Only requests directed to the child are stubbed, not notifications. Call this after the real
    // handlers, which it never overwrites.
    if (row.Dir != "to_child" || row.Notification) continue;
    bool listed = false;
    for (std::string_view p : row.Procs) listed = listed || p == cfg_.Proc;
    if (!listed || handlers_.contains(row.Name)) continue;
    std::string name(row.Name);
    // name is captured by value so each stub keeps its own method name.
    handlers_[name] = [name](const Context&, const Request&) -> Result<json::Value> {
      return Fail(ErrNotImplemented(name).AsError());
    };
  }
}

Conn* Server::GetConn() { return conn_.load(); }

quillon::Status Server::Notify(std::string_view method, const std::optional<json::Value>& params) {
  // The lock is held for the whole send, so Run cannot clear conn_ while a notification is using
  // it.
  std::lock_guard lock(conn_mu_);
  Conn* c = conn_.load();
  if (c == nullptr) return Fail(ErrWriterClosed);
  return c->Notify(method, params);
}

Hello Server::HelloData() const {
  std::lock_guard lock(hello_mu_);
  return hello_;
}

std::optional<Error> Server::GateFor(const Request& req) const {
  // shutting_down wins over every other refusal, hello is admitted only once, and hello_done_ is
  // set only by a successful hello, so a failed hello may be retried.
  if (down_) return Make(KindShuttingDown);
  if (req.Method == "hello") {
    if (hello_done_) return Make(KindAlreadyInitialized);
    return std::nullopt;
  }
  if (!hello_done_) return Make(KindHandshakeRequired);
  return std::nullopt;
}

Result<json::Value> Server::Dispatch(const Context& ctx, const Request& req) {
  auto it = handlers_.find(req.Method);
  // A handler is not enough: Serves must also allow the method for this Proc, or the answer is
  // method_not_found.
  if (it == handlers_.end() || !Serves(cfg_.Proc, req.Method))
    return Fail(Make(KindMethodNotFound).AsError());
  return it->second(ctx, req);
}

Result<json::Value> Server::HandleHello(const Request& req) {
  HelloParams p;
  auto full = DecodeParams(req.Params, [&](const json::Value& v) {
    return json::ObjectReader(v)
        .Field("protocol", p.protocol)
        .Field("app_version", p.app_version)
        .Field("dirs", p.dirs)
        .Field("dev", p.dev)
        .Finish();
  });
  // The fallback keeps whichever members still read correctly; non-string entries under dirs are
  // dropped one by one.
  if (!full) {
    // Fall back on the protocol number alone, so that a peer speaking another version still
    // learns it; members of the wrong type then count as absent.
    p = HelloParams();
    auto proto = DecodeParams(req.Params, [&](const json::Value& v) {
      return json::ObjectReader(v).Field("protocol", p.protocol).Finish();
    });
    // If even the protocol number cannot be read, the error from the full decode is returned.
    if (!proto) return Fail(full.error());
    const json::Value& v = *req.Params;
    (void)json::ObjectReader(v).Field("app_version", p.app_version).Finish();
    (void)json::ObjectReader(v).Field("dev", p.dev).Finish();
    if (const json::Value* d = v.Find("dirs"); d && d->IsObject()) {
      for (const json::Member& m : d->Members()) {
        if (m.value.IsString()) p.dirs[m.key] = m.value.Str();
      }
    }
  }
  // A missing or different protocol answers with our protocol, version and proc, and requests exit
  // code 3 (stored as 4) once the reply is out.
  if (!p.protocol || *p.protocol != cfg_.ProtocolVersion) {
    Error e = Make(KindProtocolMismatch);
    e.Extra["protocol"] = json::Value::Int(cfg_.ProtocolVersion);
    e.Extra["version"] = json::Value::String(cfg_.Version);
    e.Extra["proc"] = json::Value::String(cfg_.Proc);
    want_exit_ = 3 + 1;
    return Fail(e.AsError());
  }
  const Error invalid = Make(KindInvalidParams);
  // app_version must be non-blank after trimming and at most 64 bytes long.
  if (text::TrimSpace(p.app_version).empty() || p.app_version.size() > 64) return Fail(invalid.AsError());
  for (const std::string& name : cfg_.RequiredDirs) {
    if (!ValidDir(p.dirs, name)) return Fail(invalid.AsError());
  }
  // home is optional, but it must be valid when present.
  if (p.dirs.contains("home") && !ValidDir(p.dirs, "home")) return Fail(invalid.AsError());

  Hello hello{*p.protocol, p.app_version, p.dirs, p.dev};
  {
    // hello_ is stored under hello_mu_ for HelloData readers before OnHello runs.
    std::lock_guard lock(hello_mu_);
    hello_ = hello;
  }
  if (cfg_.OnHello) cfg_.OnHello(hello);
  // Set after OnHello returns, so GateFor keeps refusing other methods until the callback is done.
  hello_done_ = true;

  std::map<std::string, json::Value> result{
      {"protocol", json::Value::Int(cfg_.ProtocolVersion)},
      {"proc", json::Value::String(cfg_.Proc)},
      {"version", json::Value::String(cfg_.Version)},
      {"platform", json::Value::SortedObject({{"os", json::Value::String(std::string(kBuiltOs))},
                                              {"arch", json::Value::String(std::string(kBuiltArch))}})},
  };
  // HelloExtra entries replace base members with the same key; std::map already yields keys in
  // sorted order.
  for (const auto& [k, v] : cfg_.HelloExtra) result[k] = v;
  std::vector<json::Member> members;
  for (auto& [k, v] : result) members.push_back({k, std::move(v)});
  return json::Value::SortedObject(std::move(members));
}

void Server::RecordExit(int code) {
  {
    std::lock_guard lock(stop_mu_);
    // Only the first recorded exit counts; later codes are ignored.
    if (exit_recorded_) return;
    exit_recorded_ = true;
    exit_code_ = code;
    stop_signaled_ = true;
  }
  stop_cv_.notify_all();
}

void Server::AfterReply(const Request&) {
  // Decodes the stored value: 4 becomes exit code 3, and 0 means no exit was requested.
  if (int w = want_exit_.load(); w != 0) RecordExit(w - 1);
}

int Server::Run(const Context& ctx, ByteSource& in, int out_fd) {
  ConnConfig cc;
  cc.Role = Role::kChild;
  cc.Log = log_;
  cc.Handle = [this](const Context& c, const Request& r) { return Dispatch(c, r); };
  cc.Gate = [this](const Request& r) { return GateFor(r); };
  cc.Inline = [](std::string_view m) { return m == "hello" || m == "ping" || m == "shutdown"; };
  cc.MaxConcurrent = 64;
  // A failed write ends serving with exit code 0 through the same stop path as shutdown.
  cc.OnWriteError = [this] {
    log_->Warn("protocol.write_failed");
    RecordExit(0);
  };
  cc.AfterReply = [this](const Request& r) { AfterReply(r); };
  Conn conn(in, out_fd, std::move(cc));
  {
    std::lock_guard lock(conn_mu_);
    conn_ = &conn;
  }

  // Guarded by stop_mu_ and read in the wait predicate.
  bool reader_ended = false;
  std::thread reader = NamedThread("proto-reader", [&] {
    conn.Run();
    {
      std::lock_guard lock(stop_mu_);
      reader_ended = true;
    }
    stop_cv_.notify_all();
  });
  // The lock is taken before notifying so the wakeup cannot fall between the predicate check and
  // the wait.
  auto on_cancel = ctx.OnCancel([this] {
    std::lock_guard lock(stop_mu_);
    stop_cv_.notify_all();
  });

  std::string_view reason;
  {
    std::unique_lock lock(stop_mu_);
    stop_cv_.wait(lock, [&] { return stop_signaled_ || reader_ended || ctx.Done(); });
    // When several causes hold, a recorded stop wins over stdin_closed, which wins over signal.
    reason = stop_signaled_ ? "stop" : reader_ended ? "stdin_closed" : "signal";
  }
  // The steps run in order: refuse new requests, drain handlers within the grace period, quiesce
  // only after a recorded stop, then flush output for up to one second.
  down_ = true;
  log_->Info("protocol.stopping", {logx::Token("reason", reason)});
  conn.BeginShutdown();
  if (!conn.Drain(cfg_.ShutdownGrace)) log_->Warn("protocol.handlers_abandoned");
  if (reason == "stop") conn.Quiesce(std::chrono::milliseconds(30), std::chrono::milliseconds(300));
  if (!conn.Flush(std::chrono::milliseconds(1000))) log_->Warn("protocol.flush_incomplete");

  // Wakes a reader blocked in Read so the join can return.
  in.Wake();
  reader.join();
  {
    // conn_ is cleared under conn_mu_ before the stack Conn is destroyed, so Notify never reaches
    // it afterwards.
    std::lock_guard lock(conn_mu_);
    conn_ = nullptr;
  }
  // Stays 0 unless RecordExit stored a code, as after end of input or cancellation.
  return exit_code_.load();
}

quillon::Status Harden() {
  // New files get no group or other permissions.
  umask(077);
  return process::DisableCoreFiles();
}

Result<int> ProtectStdout() {
  // The copy is placed at descriptor 3 or above, so it never takes 0 to 2, and it is not inherited
  // across exec.
  int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return Fail(quillon::Error::Wrap("dup stdout", quillon::Error::FromErrno(errno, "dup")));
  if (dup2(2, 1) < 0) {
    int e = errno;
    // The copy is closed on failure so the descriptor does not leak.
    close(out);
    return Fail(quillon::Error::Wrap("dup2 stderr to stdout", quillon::Error::FromErrno(e, "dup2")));
  }
  return out;
}

}  // namespace quillon::protocol

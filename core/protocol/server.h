#pragma once
// The child's protocol server: refuses everything before the hello handshake, answers hello, ping
// and shutdown itself, dispatches catalogued methods to registered handlers, and stops in order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "core/logx/logx.h"
#include "core/protocol/conn.h"

namespace quillon::protocol {

// What the shell said in hello.
struct Hello {
  std::int64_t Protocol = 0;
  std::string AppVersion;
  std::map<std::string, std::string> Dirs;
  bool Dev = false;
};

struct ServerConfig {
  std::string Proc;
  std::string Version;
  std::int64_t ProtocolVersion = 0;  // 0: kProtocolVersion
  std::vector<std::string> RequiredDirs;
  std::map<std::string, json::Value> HelloExtra;
  std::function<void(const Hello&)> OnHello;
  std::shared_ptr<logx::Logger> Log;           // absent: a logger for Proc on standard error
  std::chrono::milliseconds ShutdownGrace{0};  // 0: 1.5 s
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration happens before Run.
  void Handle(std::string method, Handler h);
  Result<json::Value> Ping(const Context& ctx, const Request& req);
  Result<json::Value> Shutdown(const Context& ctx, const Request& req);
  Handler PingHandler();
  Handler ShutdownHandler();
  // A not_implemented stub for every catalogued request to this process without a handler.
  void HandleStubs();

  // The connection, once Run has started (nullptr before).
  Conn* GetConn();
  // A notification on the running connection, from any thread; refused before Run has made its
  // connection and once Run is leaving, so a late sender never reaches a connection being torn
  // down.
  quillon::Status Notify(std::string_view method, const std::optional<json::Value>& params);
  Hello HelloData() const;

  // Serves `in` and `out_fd` until shutdown, end of input or cancellation of `ctx`; returns the
  // exit code.
  int Run(const Context& ctx, ByteSource& in, int out_fd);

 private:
  Result<json::Value> HandleHello(const Request& req);
  std::optional<Error> GateFor(const Request& req) const;
  Result<json::Value> Dispatch(const Context& ctx, const Request& req);
  void AfterReply(const Request& req);
  void RecordExit(int code);

  ServerConfig cfg_;
  std::shared_ptr<logx::Logger> log_;
  std::map<std::string, Handler, std::less<>> handlers_;
  Clock::time_point made_;
  std::atomic<bool> hello_done_{false};
  mutable std::mutex hello_mu_;
  Hello hello_;
  std::atomic<bool> down_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<int> want_exit_{0};  // exit code + 1; 0 = none

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_signaled_ = false;
  bool exit_recorded_ = false;

  std::mutex conn_mu_;  // held while a notification uses conn_, and while conn_ changes
  std::atomic<Conn*> conn_{nullptr};
};

// umask 077 and no core files.
quillon::Status Harden();
// Moves protocol output to a private close-on-exec duplicate of descriptor 1 and points
// descriptor 1 at standard error, so stray writes to stdout never corrupt the protocol. Returns
// the protocol output descriptor.
Result<int> ProtectStdout();

}  // namespace quillon::protocol

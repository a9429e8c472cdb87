#include "engine/cmd/quillon-engine/app.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include "common/signals/signals.h"
#include "engine/asr/parakeet.h"
#include "engine/logx/logx.h"
#include "engine/protocol/server.h"

namespace quillon::engine {
namespace {

// The state of serve mode; more of it comes to life inside hello as the engine grows.
class App {
 public:
  explicit App(std::shared_ptr<logx::Logger> log) : log_(std::move(log)) {}

  // Runs inside the hello handshake, before its reply.
  void OnHello(const protocol::Hello& hello) {
    auto it = hello.Dirs.find("logs");
    if (auto st = log_->SetFile(it == hello.Dirs.end() ? std::string() : it->second, "engine.log", 0); !st) {
      log_->Warn("log.file_unavailable", {logx::ErrType(st.error())});
    }
    log_->Info("engine.hello", {logx::Token("app_version", hello.AppVersion), logx::Bool("dev", hello.Dev)});
  }

 private:
  std::shared_ptr<logx::Logger> log_;
};

}  // namespace

std::expected<int, int> EnterMode(std::string_view mode, const std::vector<std::string>& args) {
  if (!protocol::Harden()) {
    std::fputs("quillon-engine: cannot harden the process\n", stderr);
    return std::unexpected(1);
  }
  auto out = protocol::ProtectStdout();
  if (!out) {
    std::fputs("quillon-engine: cannot protect stdout\n", stderr);
    return std::unexpected(1);
  }
  if (!args.empty()) {
    std::fprintf(stderr, "usage: quillon-engine %.*s\n", static_cast<int>(mode.size()), mode.data());
    return std::unexpected(2);
  }
  return *out;
}

int Serve(const std::vector<std::string>& args) {
  auto out = EnterMode("serve", args);
  if (!out) return out.error();
  auto log = logx::New(kProc);

  App app(log);
  protocol::ServerConfig sc;
  sc.Proc = kProc;
  sc.Version = kVersion;
  sc.RequiredDirs = {"data", "logs", "models", "emergency"};
  sc.HelloExtra = {{"native", json::Value::Bool(true)},
                   {"native_version", json::Value::String(asr::NativeVersion())},
                   {"features", json::Value::Array()}};
  sc.OnHello = [&app](const protocol::Hello& h) { app.OnHello(h); };
  sc.Log = log;
  protocol::Server srv(std::move(sc));

  srv.Handle("ping", srv.PingHandler());
  srv.Handle("shutdown", srv.ShutdownHandler());
  srv.HandleStubs();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalListener signals({SIGTERM, SIGINT}, cancel);
  protocol::FdSource in(0);
  int code = srv.Run(ctx, in, *out);
  log->Info("engine.exit", {logx::Int("code", code)});
  signals.Stop();
  (void)log->Close();
  return code;
}

}  // namespace quillon::engine

#include "capture/program.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>

#include "capture/host.h"
#include "capture/recorder.h"
#include "common/io/io.h"
#include "common/signals/signals.h"
#include "common/thread/thread.h"
#include "core/config/languages.h"
#include "core/protocol/server.h"

namespace quillon::capture {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: quillon-capture [--version | --doctor | --request microphone|screen]\n";
constexpr auto kScreenRequestWait = 60s;

// An exit code handed from one thread to another; the first one offered wins.
class CodeSlot {
 public:
  void Offer(int code) {
    {
      std::lock_guard lock(mu_);
      if (!code_) code_ = code;
    }
    cv_.notify_all();
  }
  int Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return code_.has_value(); });
    return *code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

// The capture.start parameters.
struct StartParams {
  std::string recordings_dir;
  std::optional<json::Value> options;
};

Result<json::Value> HandleStart(Recorder& rec, const protocol::Request& req) {
  StartParams p;
  store::CaptureOptions opts;
  const Error invalid = protocol::Make(protocol::KindInvalidParams).AsError();
  auto st = protocol::DecodeParams(req.Params, [&](const json::Value& v) {
    return json::ObjectReader(v)
        .Field("recordings_dir", p.recordings_dir)
        .Field("options", p.options)
        .Finish();
  });
  if (!st) return Fail(st.error());
  if (p.recordings_dir.empty() || p.recordings_dir.size() > 4096 || !p.options || p.options->IsNull())
    return Fail(invalid);
  if (!store::Decode(*p.options, opts)) return Fail(invalid);
  if (opts.Language && config::FindLanguage(*opts.Language) == nullptr) return Fail(invalid);
  if (opts.NumSpeakers && (*opts.NumSpeakers < 1 || *opts.NumSpeakers > 20)) return Fail(invalid);
  auto id = rec.Start(p.recordings_dir, opts);
  if (!id) return Fail(id.error());
  return json::Value::Object({{"session_id", json::Value::String(*id)}});
}

int Serve(const platform::Factory& make_platform, int out) {
  // First of all: the listener blocks the signals, and only threads started after it inherit that.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalListener signals({SIGTERM, SIGINT}, cancel);

  auto log = logx::New(kProc);
  std::shared_ptr<platform::Platform> plat = make_platform(log);
  std::unique_ptr<Host> host = NewHost(plat);

  std::atomic<protocol::Server*> server{nullptr};
  Config cfg;
  cfg.Clock = plat->Clock();
  cfg.Source = host->Source();
  cfg.Power = host->Power();
  cfg.AppVersion = std::string(kVersion);
  cfg.FreeBytes = [plat](const std::string& path) { return plat->FreeBytes(path); };
  cfg.Notify = [&server](std::string_view method, json::Value params) {
    // Before the connection exists and after it closed, notifications are dropped.
    if (protocol::Server* srv = server.load()) (void)srv->Notify(method, std::move(params));
  };
  cfg.Log = log;
  cfg.OnEnd = cancel;
  Recorder rec(std::move(cfg));

  protocol::ServerConfig sc;
  sc.Proc = std::string(kProc);
  sc.Version = std::string(kVersion);
  sc.RequiredDirs = {"logs"};
  sc.Log = log;
  sc.OnHello = [&rec, &log](const protocol::Hello& h) {
    auto logs = h.Dirs.find("logs");
    if (auto st = log->SetFile(logs == h.Dirs.end() ? std::string() : logs->second, "capture.log", 0); !st) {
      log->Warn("log.file_unavailable", {logx::ErrType(st.error())});
    }
    auto home = h.Dirs.find("home");
    rec.SetHome(home == h.Dirs.end() ? std::string() : home->second);
    log->Info("capture.hello", {logx::Token("app_version", h.AppVersion), logx::Bool("dev", h.Dev)});
  };
  protocol::Server srv(std::move(sc));
  server = &srv;
  srv.Handle("capture.start",
             [&rec](const Context&, const protocol::Request& req) { return HandleStart(rec, req); });
  srv.Handle("capture.stop", [&rec](const Context&, const protocol::Request&) -> Result<json::Value> {
    rec.stop("user", "");
    return json::Value::Object();
  });
  srv.HandleStubs();

  CodeSlot code;
  std::thread serve = NamedThread("cap-server", [&] {
    protocol::FdSource in(0);
    const int c = srv.Run(ctx, in, out);
    // Whatever ended the server, a recording still open is finished before the process ends.
    rec.stop("stdin_closed", "");
    code.Offer(c);
    host->StopMain();
  });
  host->RunMain();
  serve.join();
  server = nullptr;
  const int c = code.Take();
  signals.Stop();
  (void)log->Close();
  return c;
}

int Request(const std::string& which, const platform::Factory& make_platform) {
  // Shared with tasks that may outlive this function: a request still waiting for the user, or a
  // reader still blocked on an open standard input, is left behind when the process exits.
  struct State {
    std::unique_ptr<Host> host;
    CodeSlot code;
    std::mutex mu;
    std::condition_variable cv;
    bool eof = false;
  };
  auto s = std::make_shared<State>();
  s->host = NewHost(make_platform(nullptr));

  NamedThread("cap-stdin", [s] {
    char buf[4096];
    for (;;) {
      const auto n = io::Read(0, buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    {
      std::lock_guard lock(s->mu);
      s->eof = true;
    }
    s->cv.notify_all();
  }).detach();
  NamedThread("cap-request", [s, which] {
    auto [line, ok] = s->host->Request(which);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    s->code.Offer(ok ? 0 : 1);
    if (which == "screen") {
      // The user may still be answering the system's question about the screen.
      std::unique_lock lock(s->mu);
      s->cv.wait_for(lock, kScreenRequestWait, [&] { return s->eof; });
    }
    s->host->StopMain();
  }).detach();
  NamedThread("cap-eof", [s] {
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->eof; });
    }
    s->code.Offer(1);
    s->host->StopMain();
  }).detach();

  s->host->RunMain();
  return s->code.Take();
}

}  // namespace

int Main(const std::vector<std::string>& args, const platform::Factory& make_platform) {
  if (!protocol::Harden()) {
    std::fputs("quillon-capture: cannot harden the process\n", stderr);
    return 1;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::fprintf(stdout, "quillon-capture %s\nprotocol %d\n", std::string(kVersion).c_str(), 1);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--doctor") {
    auto [line, ok] = NewHost(make_platform(nullptr))->Permissions();
    std::fprintf(stdout, "%s\n", line.c_str());
    return ok ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == "--request" && (args[1] == "microphone" || args[1] == "screen")) {
    return Request(args[1], make_platform);
  }
  auto out = protocol::ProtectStdout();
  if (!out) {
    std::fputs("quillon-capture: cannot protect stdout\n", stderr);
    return 1;
  }
  if (!args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return Serve(make_platform, *out);
}

void RunProcess(int argc, char** argv, const platform::Factory& make_platform) {
  // A write to a closed pipe must come back as an error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int code = Main(std::vector<std::string>(argv + 1, argv + argc), make_platform);
  std::fflush(nullptr);
  // Tasks left behind (a permission request still waiting for the user) must not run into static
  // destruction: leave at once.
  ::_exit(code);
}

}  // namespace quillon::capture

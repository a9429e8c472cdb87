// The parent's side: one child per attempt.
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/process/process.h"
#include "common/thread/thread.h"
#include "engine/worker/worker.h"

namespace quillon::worker {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const jobs::Error kNotStarted{protocol::KindInternalError.Name, "The transcription process could not be started."};
const jobs::Error kUnreadable{protocol::KindInternalError.Name, "The transcription process answered in an unreadable way."};
const jobs::Error kCrashed{protocol::KindEngineCrashed.Name, "The transcription process stopped unexpectedly."};

// How long a child that stopped talking gets to end by itself.
constexpr auto kExitWait = 10s;
// How long the standard error copy may still run after the child has ended (a descendant could
// hold the pipe open).
constexpr auto kStderrDrain = 1s;

// A one-time event that any number of threads can wait for.
struct event {
  Context ctx;
  CancelFunc raise;
  event() {
    auto [c, f] = Context::WithCancel(Context::Background());
    ctx = c;
    raise = f;
  }
};

// The request line of one attempt, "\n" included; none when it does not fit a line.
std::optional<std::string> requestLine(const Options& o, const jobs::Request& req) {
  Request r;
  r.SessionDir = req.Session.Dir;
  r.Options = req.Options;
  r.Attempt = req.Attempt;
  r.MaxAttempts = req.MaxAttempts;
  r.OutDir = req.OutDir;
  r.Dirs = o.Dirs;
  r.Settings = o.Settings();
  auto request = encodeRequest(r);
  if (!request || request->size() >= kMaxLine) return std::nullopt;
  return *request + "\n";
}

// A started child and the parent's ends of its standard input and output.
struct spawned {
  std::unique_ptr<process::Process> child;
  process::Fd in;
  process::Fd out;
};

// Starts the child with its own environment, folder and pipes; none when it cannot start.
std::optional<spawned> spawn(const Options& o) {
  auto in = process::MakePipe();
  if (!in) return std::nullopt;
  auto out = process::MakePipe();
  if (!out) return std::nullopt;
  auto& [inRead, inWrite] = *in;
  auto& [outRead, outWrite] = *out;

  process::Command cmd;
  cmd.Program = o.Exe;
  cmd.Args = o.Args;
  cmd.Env = {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"};
  if (!o.TmpDir.empty()) cmd.Env.push_back("TMPDIR=" + o.TmpDir);
  cmd.Dir = std::string("/");
  cmd.Stdin = process::Io::From(inRead.Get());
  cmd.Stdout = process::Io::From(outWrite.Get());
  cmd.Stderr = process::Io::Pipe();
  auto started = process::Start(cmd);
  if (!started) {
    o.Log->Warn("worker.start_failed", {logx::ErrType(started.error())});
    return std::nullopt;
  }
  inRead.Close();
  outWrite.Close();
  return spawned{std::move(*started), std::move(inWrite), std::move(outRead)};
}

// The helpers of one running child: the copy of its standard error, the wait for its end, and
// its stop when `ctx` is cancelled first. They run from construction until settle.
class watch {
 public:
  watch(const Context& ctx, const Options& o, process::Process& child)
      : child_(child), errs_(static_cast<std::size_t>(o.StderrCap)), errSource_(child.Stderr().Get()) {
    errCopy_ = NamedThread("worker-stderr", [this] {
      char buf[4096];
      while (auto n = errSource_.Read(buf, sizeof buf)) errs_.Write(std::string_view(buf, *n));
      errDone_.raise();
    });
    waiter_ = NamedThread("worker-wait", [this] {
      status_ = child_.Wait();
      exited_.raise();
    });
    canceller_ = NamedThread("worker-cancel", [this, &ctx, grace = o.StopGrace] {
      auto [either, stop] = Context::WithCancel(ctx);
      auto onExit = exited_.ctx.OnCancel(stop);
      either.Wait();
      if (exited_.ctx.Done() || !ctx.Done()) return;
      (void)child_.Signal(SIGTERM);
      if (!exited_.ctx.WaitFor(grace)) (void)child_.Signal(SIGKILL);
    });
  }
  watch(const watch&) = delete;
  watch& operator=(const watch&) = delete;

  // Waits for the child to end (killing it at once when `kill`, or when it has not ended
  // kExitWait after its last word), then for the helpers; how it ended.
  exitInfo settle(bool kill, bool hadResult) {
    if (kill) (void)child_.Signal(SIGKILL);
    if (!exited_.ctx.WaitFor(kExitWait)) {
      (void)child_.Signal(SIGKILL);
      exited_.ctx.Wait();
    }
    waiter_.join();
    canceller_.join();
    if (!errDone_.ctx.WaitFor(kStderrDrain)) errSource_.Wake();
    errCopy_.join();
    const capped::stats_t es = errs_.stats();
    return exitInfo{status_.Code, status_.Signal, hadResult, es.kept, es.total};
  }

 private:
  process::Process& child_;
  capped errs_;
  event errDone_;
  protocol::FdSource errSource_;
  event exited_;
  process::ExitStatus status_;
  std::thread errCopy_, waiter_, canceller_;
};

// What the child's standard output said: its result line, or that it broke the protocol.
struct answer {
  std::optional<Line> result;
  bool broken = false;
};

// Reads the child's lines up to its result, passing progress lines on while `ctx` is live.
answer pump(const Context& ctx, const Options& o, int fd, const jobs::ProgressFunc& progress) {
  answer a;
  protocol::FdSource source(fd);
  protocol::LineReader lines(source, kMaxLine);
  for (;;) {
    auto l = lines.Next();
    if (!l) break;
    if (l->too_long) {
      o.Log->Warn("worker.line_too_long", {logx::Int("bytes", static_cast<std::int64_t>(l->length))});
      a.broken = true;
      break;
    }
    auto line = decodeLine(l->bytes);
    if (!line) {
      o.Log->Warn("worker.malformed_line", {logx::Int("bytes", static_cast<std::int64_t>(l->bytes.size()))});
      a.broken = true;
      break;
    }
    if (line->T == "progress") {
      if (!ctx.Done() && progress) progress({line->Phase, line->Fraction, line->Detail, line->Indeterminate});
      continue;
    }
    a.result = std::move(*line);
    break;
  }
  return a;
}

// The attempt's outcome from the child's answer and end.
quillon::Result<jobs::Result> outcome(const Context& ctx, const Options& o, const answer& a,
                                      const exitInfo& info) {
  const std::optional<Line>& result = a.result;
  if (result && result->OK) return jobs::Result{result->Warnings.value_or(std::vector<std::string>{})};
  if (auto e = ctx.Err()) return Fail(*e);
  if (result && result->Kind == protocol::KindCanceled.Name) return Fail(kCrashed);
  if (result) return Fail(jobs::Error{result->Kind, result->Message});
  if (a.broken || (info.Code == 0 && info.Signal == 0)) return Fail(kUnreadable);
  o.Log->Warn("worker.crashed", {logx::Int("exit_code", info.Code), logx::Int("signal", info.Signal)});
  return Fail(kCrashed);
}

}  // namespace

Options Subprocess::withDefaults(Options o) {
  if (o.Args.empty()) o.Args = {"worker"};
  if (!o.Settings) o.Settings = pipeline::DefaultSettings;
  if (o.StopGrace <= Duration::zero()) o.StopGrace = 1s;
  if (o.StderrCap <= 0) o.StderrCap = 65'536;
  if (!o.Log) o.Log = logx::New("engine", logx::WithWriter([](std::string_view) {}));
  return o;
}

std::shared_ptr<Subprocess> New(Options o) { return std::make_shared<Subprocess>(std::move(o)); }

quillon::Result<jobs::Result> Subprocess::Run(const Context& ctx, const jobs::Request& req,
                                              const jobs::ProgressFunc& progress) {
  const Options& o = o_;
  const auto request = requestLine(o, req);
  if (!request) return Fail(kNotStarted);
  if (auto e = ctx.Err()) return Fail(*e);
  auto child = spawn(o);
  if (!child) return Fail(kNotStarted);

  watch w(ctx, o, *child->child);
  const auto began = SteadyClock::now();
  if (auto st = process::WriteAll(child->in.Get(), *request); !st) {
    o.Log->Warn("worker.request_not_sent", {logx::ErrType(st.error())});
  }
  const answer a = pump(ctx, o, child->out.Get(), progress);
  const exitInfo info = w.settle(a.broken, a.result.has_value());
  o.Log->Info("worker.exit",
              {logx::Int("exit_code", info.Code), logx::Int("signal", info.Signal),
               logx::Bool("had_result", info.HadResult), logx::Int("stderr_bytes", info.StderrBytes),
               logx::Dur("elapsed", SteadyClock::now() - began)});
  return outcome(ctx, o, a, info);
}

}  // namespace quillon::worker

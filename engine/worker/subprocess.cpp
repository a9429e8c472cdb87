// The parent's side: one child per attempt.
#include <signal.h>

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

  Request r;
  r.SessionDir = req.Session.Dir;
  r.Options = req.Options;
  r.Attempt = req.Attempt;
  r.MaxAttempts = req.MaxAttempts;
  r.OutDir = req.OutDir;
  r.Dirs = o.Dirs;
  r.Settings = o.Settings();
  auto request = encodeRequest(r);
  if (!request || request->size() >= kMaxLine) return Fail(kNotStarted);
  if (auto e = ctx.Err()) return Fail(*e);

  auto in = process::MakePipe();
  if (!in) return Fail(kNotStarted);
  auto out = process::MakePipe();
  if (!out) return Fail(kNotStarted);
  auto& [inRead, inWrite] = *in;
  auto& [outRead, outWrite] = *out;

  process::Command cmd;
  cmd.Program = o.Exe;
  cmd.Args = o.Args;
  cmd.Env = {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"};
  if (!o.TmpDir.empty()) cmd.Env.push_back("TMPDIR=" + o.TmpDir);
  cmd.Dir = "/";
  cmd.Stdin = process::Io::From(inRead.Get());
  cmd.Stdout = process::Io::From(outWrite.Get());
  cmd.Stderr = process::Io::Pipe();
  auto started = process::Start(cmd);
  if (!started) {
    o.Log->Warn("worker.start_failed", {logx::ErrType(started.error())});
    return Fail(kNotStarted);
  }
  process::Process& child = **started;
  inRead.Close();
  outWrite.Close();

  capped errs(static_cast<std::size_t>(o.StderrCap));
  event errDone;
  protocol::FdSource errSource(child.Stderr().Get());
  std::thread errCopy = NamedThread("worker-stderr", [&] {
    char buf[4096];
    while (auto n = errSource.Read(buf, sizeof buf)) errs.Write(std::string_view(buf, *n));
    errDone.raise();
  });

  event exited;
  process::ExitStatus status;
  std::thread waiter = NamedThread("worker-wait", [&] {
    status = child.Wait();
    exited.raise();
  });

  std::thread canceller = NamedThread("worker-cancel", [&] {
    auto [either, stop] = Context::WithCancel(ctx);
    auto onExit = exited.ctx.OnCancel(stop);
    either.Wait();
    if (exited.ctx.Done() || !ctx.Done()) return;
    (void)child.Signal(SIGTERM);
    if (!exited.ctx.WaitFor(o.StopGrace)) (void)child.Signal(SIGKILL);
  });
  const auto began = SteadyClock::now();

  if (auto st = process::WriteAll(inWrite.Get(), *request + "\n"); !st) {
    o.Log->Warn("worker.request_not_sent", {logx::ErrType(st.error())});
  }

  std::optional<Line> result;
  bool broken = false;
  {
    protocol::FdSource source(outRead.Get());
    protocol::LineReader lines(source, kMaxLine);
    for (;;) {
      auto l = lines.Next();
      if (!l) break;
      if (l->too_long) {
        o.Log->Warn("worker.line_too_long", {logx::Int("bytes", static_cast<std::int64_t>(l->length))});
        broken = true;
        break;
      }
      auto line = decodeLine(l->bytes);
      if (!line) {
        o.Log->Warn("worker.malformed_line",
                    {logx::Int("bytes", static_cast<std::int64_t>(l->bytes.size()))});
        broken = true;
        break;
      }
      if (line->T == "progress") {
        if (!ctx.Done() && progress)
          progress({line->Phase, line->Fraction, line->Detail, line->Indeterminate});
        continue;
      }
      result = std::move(*line);
      break;
    }
  }

  if (broken) (void)child.Signal(SIGKILL);
  if (!exited.ctx.WaitFor(kExitWait)) {
    (void)child.Signal(SIGKILL);
    exited.ctx.Wait();
  }
  waiter.join();
  canceller.join();
  if (!errDone.ctx.WaitFor(kStderrDrain)) errSource.Wake();
  errCopy.join();

  const capped::stats_t es = errs.stats();
  const exitInfo info{status.Code, status.Signal, result.has_value(), es.kept, es.total};
  o.Log->Info("worker.exit",
              {logx::Int("exit_code", info.Code), logx::Int("signal", info.Signal),
               logx::Bool("had_result", info.HadResult), logx::Int("stderr_bytes", info.StderrBytes),
               logx::Dur("elapsed", SteadyClock::now() - began)});

  if (result && result->OK) return jobs::Result{result->Warnings.value_or(std::vector<std::string>{})};
  if (auto e = ctx.Err()) return Fail(*e);
  if (result && result->Kind == protocol::KindCanceled.Name) return Fail(kCrashed);
  if (result) return Fail(jobs::Error{result->Kind, result->Message});
  if (broken || (info.Code == 0 && info.Signal == 0)) return Fail(kUnreadable);
  o.Log->Warn("worker.crashed", {logx::Int("exit_code", info.Code), logx::Int("signal", info.Signal)});
  return Fail(kCrashed);
}

}  // namespace quillon::worker

// The child's side: one attempt, reported on the output.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/thread/thread.h"
#include "engine/worker/worker.h"

namespace quillon::worker {

namespace {

using namespace std::chrono_literals;

// Serialises the lines of all threads; nothing follows the result line.
class lineWriter {
 public:
  // Holds the output by reference, so the Output passed in must outlive this writer; in Serve it
  // is the caller's own `out`.
  lineWriter(const Output& out, CancelFunc cancel) : out_(out), cancel_(std::move(cancel)) {}

  // Used for progress lines, which may come from any pipeline thread. Once a result has gone out
  // they are dropped, so a thread that lingers after the result adds nothing.
  void write(const Line& l) {
    std::lock_guard lock(mu_);
    if (!done_) send(l);
  }
  // Only the first result is sent; later calls return at once. done_ is set even when encoding or
  // the write failed, so no second result is ever attempted.
  void result(const Line& l) {
    std::lock_guard lock(mu_);
    if (done_) return;
    send(l);
    done_ = true;
  }

 private:
  // Runs with mu_ held, so the output receives whole lines one at a time. A line that does not
  // encode is dropped without a word.
  void send(const Line& l) {
    auto bytes = encodeLine(l);
    if (!bytes) return;
    // The parent is gone or not listening: stop the pipeline at its next check.
    if (!out_(*bytes)) cancel_();
  }

  std::mutex mu_;
  const Output& out_;
  CancelFunc cancel_;
  bool done_ = false;
};

// The message is cut to kMaxMessageBytes before it goes on the wire; the kind passes through
// unchanged.
Line failed(std::string_view kind, std::string message) {
  Line l;
  l.T = "result";
  l.Kind = std::string(kind);
  l.Message = cutBytes(message, kMaxMessageBytes);
  return l;
}

}  // namespace

// Any exception from Run becomes an internal_error whose message names only the exception type,
// never its text.
quillon::Result<jobs::Result> runPipeline(jobs::Pipeline& p, const Context& ctx, const jobs::Request& req,
                                          const jobs::ProgressFunc& progress) {
  try {
    return p.Run(ctx, req, progress);
  } catch (...) {
    return Fail(jobs::Error{protocol::KindInternalError.Name,
                            fmt::format("The attempt failed (panic {})", CurrentExceptionType())});
  }
}

int Serve(const Context& parent, protocol::ByteSource& in, const Output& out, const Builder& build,
          const ServeOptions& options) {
  // A zero or negative ExitGrace means 3s. The default exit is ::_exit, which ends the process
  // without running destructors or atexit handlers.
  const Duration grace = options.ExitGrace > Duration::zero() ? options.ExitGrace : Duration(3s);
  const std::function<void(int)> exit = options.Exit ? options.Exit : [](int code) { ::_exit(code); };

  // ctx is cancelled by the parent, by the end of the input, by a failed write, or by done.
  // finished hangs off Background, so cancelling ctx never raises it.
  auto [ctx, cancel] = Context::WithCancel(parent);
  auto [finished, markFinished] = Context::WithCancel(Context::Background());

  // A pipeline that does not return after a cancellation ends the process.
  std::thread watchdog = NamedThread("worker-watch", [&, ctx = ctx, finished = finished] {
    // Wakes on whichever comes first, the cancellation of ctx or finished. After a cancellation
    // the pipeline gets `grace` to return before exit(3).
    auto [either, stop] = Context::WithCancel(ctx);
    auto onFinish = finished.OnCancel(stop);
    either.Wait();
    // done raises finished before it cancels ctx, so a normal return never ends up calling exit.
    if (finished.Done()) return;
    if (!finished.WaitFor(grace)) exit(3);
  });

  lineWriter w(out, cancel);
  std::thread watcher;
  // The order matters: markFinished keeps the watchdog quiet, and in.Wake unblocks the watcher's
  // read so that joining it cannot hang. The code passed in is returned unchanged.
  const auto done = [&](int code) {
    markFinished();
    cancel();
    in.Wake();
    if (watcher.joinable()) watcher.join();
    watchdog.join();
    return code;
  };

  protocol::LineReader lines(in, kMaxLine);
  Request req;
  auto first = lines.Next();
  // An empty input, an over-long line, an unknown field or a failed validate all end here with
  // exit code 2.
  if (!first || first->too_long || !strictDecode(first->bytes, req) || !req.validate()) {
    w.result(failed(protocol::KindInternalError.Name,
                    "The transcription process received an unreadable request."));
    // The watcher has not started yet, so done only joins the watchdog.
    return done(2);
  }

  // The end of the input is the parent's stop request.
  watcher = NamedThread("worker-input", [&lines, cancel = cancel] {
    // Every later input line is read and thrown away. Only the end of input, or the Wake from
    // done, ends the loop.
    while (lines.Next()) {
    }
    cancel();
  });

  auto session = store::Open(std::make_shared<store::OSFS>(), req.SessionDir);
  if (!session) {
    // Both outcomes follow a readable request, so both return 0.
    if (Is(session.error(), store::ErrNotSession)) {
      w.result(failed(protocol::KindSessionNotFound.Name, "There is no such session."));
    } else {
      w.result(failed(protocol::KindSessionUnreadable.Name, "A state file of this session cannot be read."));
    }
    return done(0);
  }

  const jobs::Request jr{*session, req.Options, req.Attempt, req.MaxAttempts, req.OutDir};
  std::unique_ptr<jobs::Pipeline> p = build(req);
  auto r = runPipeline(*p, ctx, jr, [&w](const jobs::Progress& pr) {
    Line l;
    l.T = "progress";
    l.Phase = pr.Phase;
    l.Fraction = pr.Fraction;
    l.Detail = pr.Detail;
    l.Indeterminate = pr.Indeterminate;
    w.write(l);
  });

  if (r) {
    Line l;
    l.T = "result";
    l.OK = true;
    std::vector<std::string> warnings;
    // At most kMaxWarnings entries are kept, each cut to kMaxWarningBytes; for example, 150
    // warnings come back as the first 100.
    for (std::size_t i = 0; i < std::min(r->Warnings.size(), kMaxWarnings); ++i) {
      warnings.push_back(cutBytes(r->Warnings[i], kMaxWarningBytes));
    }
    l.Warnings = std::move(warnings);
    w.result(l);
  } else if (auto e = ctx.Err(); e && Is(r.error(), *e)) {
    w.result(failed(protocol::KindCanceled.Name, "The attempt was stopped."));
  } else {
    const jobs::Classified c = jobs::classify(r.error());
    w.result(failed(c.Kind, c.Message));
  }
  return done(0);
}

}  // namespace quillon::worker

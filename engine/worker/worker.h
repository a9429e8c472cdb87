#pragma once
// Each transcription attempt runs in a short-lived child process, so that a crash of native speech
// code ends only the child. The parent side (Subprocess) starts the engine's own executable in
// worker mode, writes one request line and reads progress lines and one result line; the child
// side (Serve) checks the request, opens the session, runs the pipeline and reports. The wire is
// checked strictly both ways, and any breach by the child ends the child.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "engine/jobs/job.h"
#include "core/logx/logx.h"
#include "engine/pipeline/pipeline.h"
#include "core/protocol/linereader.h"
#include "core/store/store.h"

namespace quillon::worker {

using Duration = std::chrono::steady_clock::duration;

// Every refusal of a request or a child line.
inline const Error ErrMalformed("worker: malformed line");

// Wire limits.
inline constexpr std::size_t kMaxLine = 65'536;  // any line, without its "\n"
inline constexpr std::size_t kMaxWarnings = 100;
inline constexpr std::size_t kMaxWarningBytes = 500;
inline constexpr std::size_t kMaxMessageBytes = 200;

// The one request line, parent to child.
struct Request {
  std::int64_t V = 1;
  std::string SessionDir;  // absolute and clean
  store::CaptureOptions Options;
  std::int64_t Attempt = 0;
  std::int64_t MaxAttempts = 0;
  std::string OutDir;                       // empty: into the session
  std::map<std::string, std::string> Dirs;  // "models" and "data"
  pipeline::Settings Settings;

  // The child's check; the one error is ErrMalformed.
  Status validate() const;
};

// One line from child to parent.
struct Line {
  std::string T;  // "progress" or "result"
  std::string Phase;
  double Fraction = 0;
  std::string Detail;
  bool Indeterminate = false;
  bool OK = false;
  std::optional<std::vector<std::string>> Warnings;  // an empty list and no list differ on the wire
  std::string Kind;
  std::string Message;
};

// Compact JSON with the protocol's escaping, members in field order; a request has no "\n", a line
// ends with one. Empty, zero and false members of a line are left out.
Result<std::string> encodeRequest(const Request& r);
Result<std::string> encodeLine(const Line& l);

// One JSON value that must fit the type: undeclared members and a second value are refused, member
// names match regardless of case and the last repeated member wins.
Status strictDecode(std::string_view bytes, Request& target);
Status strictDecode(std::string_view bytes, Line& target);

// The parent's check of one child line.
Result<Line> decodeLine(std::string_view bytes);

// `text` cut to at most `n` bytes, never inside a character.
std::string cutBytes(std::string_view text, std::size_t n);

// The sink of the child's standard error: keeps the first `limit` bytes, counts all of them and
// never fails, so the child's writes never block or break.
class capped {
 public:
  explicit capped(std::size_t limit) : limit_(limit) {}
  std::size_t Write(std::string_view data);
  struct stats_t {
    std::size_t kept = 0;
    std::int64_t total = 0;
  };
  stats_t stats() const;

 private:
  mutable std::mutex mu_;
  std::size_t limit_;
  std::string kept_;
  std::int64_t total_ = 0;
};

// How one child ended.
struct exitInfo {
  int Code = -1;   // exit status; -1 when a signal ended it or the status is unknown
  int Signal = 0;  // the signal that ended it
  bool HadResult = false;
  std::size_t StderrKept = 0;
  std::int64_t StderrBytes = 0;
};

struct Options {
  std::string Exe;                               // the engine's own absolute path
  std::vector<std::string> Args;                 // empty: "worker"
  std::map<std::string, std::string> Dirs;       // sent as the request's "dirs"
  std::function<pipeline::Settings()> Settings;  // read at the start of every run; unset: defaults
  std::string TmpDir;                            // the child's TMPDIR when not empty
  Duration StopGrace{};                          // SIGTERM to SIGKILL after a cancellation; <= 0: 1 s
  std::int64_t StderrCap = 0;                    // bytes of standard error kept; <= 0: 65,536
  std::shared_ptr<logx::Logger> Log;             // unset: a logger writing nowhere
};

// The job manager's pipeline: every run is one child. Runs share no state.
class Subprocess final : public jobs::Pipeline {
 public:
  // Applies the defaults noted at Options.
  explicit Subprocess(Options o) : o_(withDefaults(std::move(o))) {}
  // Returns the context's error or a jobs::Error; the child is always reaped before it returns.
  quillon::Result<jobs::Result> Run(const Context& ctx, const jobs::Request& req,
                                    const jobs::ProgressFunc& progress) override;
  const Options& options() const { return o_; }

 private:
  static Options withDefaults(Options o);
  Options o_;
};

std::shared_ptr<Subprocess> New(Options o);

// The child's side.
struct ServeOptions {
  Duration ExitGrace{};           // after a cancellation, before the process ends; <= 0: 3 s
  std::function<void(int)> Exit;  // unset: end the process at once with the code
};

// Receives each wire line whole, "\n" included; a failure means the parent is gone.
using Output = std::function<Status(std::string_view)>;
// The pipeline for a checked request.
using Builder = std::function<std::unique_ptr<jobs::Pipeline>(const Request&)>;

// One attempt in the child: 0 once a result line was written after an accepted request, 2 for an
// unreadable request. The context is cancelled by the worker mode's signals; the end of the input
// and a failed write cancel the run too.
int Serve(const Context& ctx, protocol::ByteSource& in, const Output& out, const Builder& build,
          const ServeOptions& options);

// Runs the pipeline; a fault escaping it becomes "internal_error".
quillon::Result<jobs::Result> runPipeline(jobs::Pipeline& p, const Context& ctx, const jobs::Request& req,
                                          const jobs::ProgressFunc& progress);

}  // namespace quillon::worker

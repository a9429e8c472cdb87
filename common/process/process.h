#pragma once
// Child processes: started with an explicit argument vector, environment, working folder and
// descriptor set, then signalled and reaped without ever reaching a process id that the system has
// handed to someone else. Every program of this system ignores SIGPIPE, so writing to a child that
// is gone gives an error value.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/io/io.h"

namespace quillon::process {

using Duration = std::chrono::steady_clock::duration;

// Signal after the child has been reaped: nothing was sent.
inline const Error ErrDone("process: already finished");

// Descriptors are held by io::Fd.
using io::Fd;

// A new pipe, {read end, write end}, both close-on-exec: for a caller that hands one end to a child
// with Io::From and must tell a pipe that cannot be made from a child that cannot start.
Result<std::pair<Fd, Fd>> MakePipe();

using io::WriteAll;

// The absolute path of the running program's file, as the kernel knows it (links resolved).
Result<std::string> SelfExecutable();

// For a program that holds secrets in memory: no core file of it, whatever a crash (RLIMIT_CORE 0,
// soft and hard).
Status DisableCoreFiles();
// DisableCoreFiles, and the process made not dumpable (PR_SET_DUMPABLE 0): another process of the
// same user may neither attach to it nor read its memory (/proc/<pid>/mem, a debugger); only a
// process with CAP_SYS_PTRACE may. A program it starts is dumpable again.
Status ProtectMemory();

// What one of the child's standard descriptors is connected to.
class Io {
 public:
  // /dev/null.
  static Io Null() { return Io(Kind::Null, -1); }
  // A new pipe; the parent's end is kept by the Process.
  static Io Pipe() { return Io(Kind::Pipe, -1); }
  // A descriptor of the caller, which keeps owning it.
  static Io From(int fd) { return Io(Kind::From, fd); }

  enum class Kind { Null, Pipe, From };
  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Io(Kind k, int fd) : kind_(k), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// Everything the child gets. Nothing is inherited beyond what is listed: the environment is
// exactly `Env`, the descriptors are exactly 0, 1 and 2, every signal starts with its default
// action and none is blocked.
struct Command {
  std::string Program;            // path of the executable; no search along PATH
  std::vector<std::string> Args;  // arguments after argv[0], which is Program
  std::vector<std::string> Env;   // "NAME=value" entries, in this order
  std::string Dir;                // working folder; empty: the caller's
  Io Stdin = Io::Null();
  Io Stdout = Io::Null();
  Io Stderr = Io::Null();
};

// How a child ended.
struct ExitStatus {
  int Code = -1;   // exit status 0-255; -1 when a signal ended it or the status is unknown
  int Signal = 0;  // the signal that ended it; 0 when none
  bool Success() const { return Code == 0; }
  // "exit status 3", "signal SIGKILL".
  std::string Text() const;
};

// A started child. Signal, TryWait, WaitFor, Wait and Terminate may be called from any thread at
// the same time; the status is collected once and kept. A Process destroyed while its child still
// runs kills and reaps it, so no child outlives its handle unnoticed.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // The parent's ends of the pipes asked for (invalid when not a pipe). Release hands one over.
  Fd& Stdin() { return stdin_; }
  Fd& Stdout() { return stdout_; }
  Fd& Stderr() { return stderr_; }

  // Becomes readable when the child ends, for a caller's poll loop; -1 when the system offers no
  // such descriptor (then look with TryWait).
  int ExitFd() const { return pidfd_.Get(); }

  // Sends `sig` unless the child has been reaped (ErrDone then). An exited but unreaped child
  // still holds its id, so the signal cannot reach another process.
  Status Signal(int sig);
  // The status when the child has ended (it is reaped then), without blocking.
  std::optional<ExitStatus> TryWait();
  // Waits at most `timeout` (0: one look) for the child to end.
  std::optional<ExitStatus> WaitFor(Duration timeout);
  std::optional<ExitStatus> WaitUntil(std::chrono::steady_clock::time_point deadline);
  ExitStatus Wait();
  // SIGTERM, then SIGKILL when the child has not ended `grace` later, then reaps it. A grace of 0
  // or less sends SIGKILL alone.
  ExitStatus Terminate(Duration grace);

 private:
  friend Result<std::unique_ptr<Process>> Start(const Command& cmd);
  Process() = default;

  pid_t pid_ = -1;
  Fd pidfd_;  // refers to this very child, even after its id has been reused; invalid when the
              // system offers none (waits then poll)
  Fd stdin_, stdout_, stderr_;
  std::mutex mu_;  // guards reaped_ and status_; the reap happens under it
  bool reaped_ = false;
  ExitStatus status_;
};

// Starts `cmd`. A program that cannot be executed (missing, not executable, bad folder) fails
// here with the system's error (an Errno detail).
Result<std::unique_ptr<Process>> Start(const Command& cmd);

// What Run keeps of one output stream: its first `limit` bytes and the count of all bytes.
struct Output {
  std::string Kept;
  std::int64_t Total = 0;
  bool Truncated() const { return Total > static_cast<std::int64_t>(Kept.size()); }
};

struct RunOptions {
  std::string Input;                   // written to the child's standard input, which is then closed
  std::size_t StdoutLimit = 1 << 20;   // bytes of standard output kept
  std::size_t StderrLimit = 64 << 10;  // bytes of standard error kept
  Duration StopGrace{};                // when stopped: SIGTERM, then SIGKILL this much later
};

struct RunResult {
  ExitStatus Status;
  Output Stdout;
  Output Stderr;
  bool Stopped = false;  // the context ended first and the child was stopped
};

// Runs `cmd` to its end with its standard input, output and error on pipes (the Io members of
// `cmd` are ignored), collecting the output within the limits; the rest is read and dropped, so
// the child never blocks on a full pipe. When `ctx` ends first the child is stopped. A start
// failure or an already ended context is an error; how the child ended is in the result. Output
// written after the child has ended (by a grandchild holding the pipes) is not waited for.
Result<RunResult> Run(const Context& ctx, Command cmd, const RunOptions& options);

}  // namespace quillon::process

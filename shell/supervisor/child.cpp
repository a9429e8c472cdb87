/*
 * Builds the hello parameters the shell sends its children and starts, waits for and ends those
 * children. Dirs::to_json and hello_params give the object sent in hello, and err_kind turns a
 * failed system call into one word for the event log. spawn_child ignores SIGPIPE once, starts the
 * program on three pipes with the small environment from child_environment, and kills the child
 * again if any pipe is missing. wait_exit and kill_child both go through the process handle's
 * timed wait, and kill_child always ends with the exit status collected. copy_stderr hands the
 * standard error descriptor to its own detached thread.
 */
#include "shell/supervisor/child.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/text/utf8.h"
#include "common/thread/thread.h"
#include "shell/ipc/line.h"

namespace quillon::supervisor {

json::Value Dirs::to_json() const {
  return json::Value::Object({{"home", json::Value::String(home)},
                              {"data", json::Value::String(data)},
                              {"logs", json::Value::String(logs)},
                              {"models", json::Value::String(models)},
                              {"emergency", json::Value::String(emergency)}});
}

json::Value hello_params(std::string_view app_version, const Dirs& dirs, bool dev) {
  return json::Value::Object({{"protocol", json::Value::Int(protocol::kProtocolVersion)},
                              {"app_version", json::Value::String(std::string(app_version))},
                              {"dirs", dirs.to_json()},
                              {"dev", json::Value::Bool(dev)}});
}

// Errors that carry no errno and codes not listed here both give "Other", so the word alone does
// not tell these two cases apart. EACCES and EPERM share one word.
std::string err_kind(const Error& err) {
  const Errno* e = As<Errno>(err);
  if (e == nullptr) return "Other";
  switch (e->code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENOEXEC:
      return "InvalidData";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case E2BIG:
      return "ArgumentListTooLong";
    case ENOMEM:
      return "OutOfMemory";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    default:
      return "Other";
  }
}

namespace engine {

std::vector<std::string> child_environment(const char* tmpdir, const char* lang) {
  // Apart from PATH, the child gets only TMPDIR and LANG, each either taken from the shell or
  // replaced by a fixed value.
  std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  // This system reports no per-user temporary folder of its own, so the fallback is /tmp.
  if (tmpdir != nullptr && tmpdir[0] == '/' && text::ValidUTF8(tmpdir)) {
    env.push_back(std::string("TMPDIR=") + tmpdir);
  } else {
    env.push_back("TMPDIR=/tmp");
  }
  const std::string_view l = lang != nullptr ? std::string_view(lang) : std::string_view();
  // An empty, invalid or oversized value is replaced: a LANG of 63 bytes is passed on, one of 64
  // bytes becomes en_US.UTF-8.
  if (!l.empty() && l.size() <= 63 && text::ValidUTF8(l)) {
    env.push_back("LANG=" + std::string(l));
  } else {
    env.push_back("LANG=en_US.UTF-8");
  }
  return env;
}

Result<ChildProcess> spawn_child(const std::string& program, const std::vector<std::string>& args) {
  // A write to a child that has gone must come back as an error, never end the shell.
  static std::once_flag sigpipe;
  // A signal's disposition belongs to the whole process, so it is set once, on the first spawn,
  // and kept for every later child.
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  process::Command cmd;
  cmd.Program = program;
  cmd.Args = args;
  cmd.Env = child_environment(std::getenv("TMPDIR"), std::getenv("LANG"));
  cmd.Stdin = process::Io::Pipe();
  cmd.Stdout = process::Io::Pipe();
  cmd.Stderr = process::Io::Pipe();
  auto started = process::Start(cmd);
  if (!started) return Fail(started.error());
  ChildProcess child{std::move(*started)};
  if (!child.proc->Stdin().Valid() || !child.proc->Stdout().Valid() || !child.proc->Stderr().Valid()) {
    // A zero grace means one look, then SIGKILL and a wait, so the half-started child is collected
    // and not left behind.
    kill_child(child, std::chrono::nanoseconds::zero());
    return Fail("child pipe missing");
  }
  return child;
}

bool wait_exit(ChildProcess& child, std::chrono::nanoseconds timeout) {
  return child.proc->WaitFor(std::chrono::duration_cast<process::Duration>(timeout)).has_value();
}

void kill_child(ChildProcess& child, std::chrono::nanoseconds grace) {
  // Returns at once if the child exits within the grace. Otherwise Wait after SIGKILL collects the
  // status, which ChildProcess then keeps.
  if (wait_exit(child, grace)) return;
  (void)child.proc->Signal(SIGKILL);
  child.proc->Wait();
}

void copy_stderr(process::Fd fd, std::shared_ptr<eventlog::HelperLog> log) {
  // Release takes the descriptor out of the Fd, so from here the reading thread owns it. If that
  // thread cannot be created, the catch below closes it.
  const int raw = fd.Release();
  try {
    NamedThread("child-stderr", [raw, log = std::move(log)]() mutable {
      ipc::line::read_stderr_lines(raw, std::move(log));
    }).detach();
  } catch (const std::system_error&) {
    ::close(raw);
  }
}

}  // namespace engine
}  // namespace quillon::supervisor

#pragma once
// How the shell starts, waits for and kills its child programs (the engine, the capture program
// and the permission probes), and what it tells them in hello.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/process/process.h"
#include "shell/eventlog/eventlog.h"

namespace quillon::supervisor {

// The folders sent in hello.
struct Dirs {
  std::string home, data, logs, models, emergency;
  json::Value to_json() const;
};

// {"protocol": protocol::kProtocolVersion, "app_version", "dirs", "dev"}.
json::Value hello_params(std::string_view app_version, const Dirs& dirs, bool dev);

// A started child with the shell's ends of its three pipes (each handed over by Release once its
// reader or writer takes it). Its exit status, once collected, is kept.
struct ChildProcess {
  std::unique_ptr<process::Process> proc;
  pid_t pid() const { return proc->Pid(); }
  // Asks without blocking; the status when the child has ended.
  std::optional<process::ExitStatus> try_status() { return proc->TryWait(); }
};

// The class of a system error as one CamelCase word ("NotFound", "PermissionDenied", ...).
std::string err_kind(const Error& err);

namespace engine {

// Starts `program` with `args` on three new pipes, in the shell's working folder, with exactly the
// environment PATH, TMPDIR and LANG and no descriptor of the shell beyond its standard ones.
Result<ChildProcess> spawn_child(const std::string& program, const std::vector<std::string>& args);
// The environment spawn_child gives, from the shell's own TMPDIR and LANG (either may be absent).
std::vector<std::string> child_environment(const char* tmpdir, const char* lang);
// True once the child has exited, looking until `timeout` has passed (0: one look).
bool wait_exit(ChildProcess& child, std::chrono::nanoseconds timeout);
// Gives the child `grace` to exit, then SIGKILL, and collects it.
void kill_child(ChildProcess& child, std::chrono::nanoseconds grace);
// Copies the child's standard error into its capped log on a "child-stderr" thread.
void copy_stderr(process::Fd fd, std::shared_ptr<eventlog::HelperLog> log);

}  // namespace engine
}  // namespace quillon::supervisor

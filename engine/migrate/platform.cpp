/*
 * Runs launchctl for the migration steps. Available checks that Path is a regular, executable
 * file. Exec runs it with only a fixed PATH, from "/", with stdout and stderr each capped at 4096
 * bytes and the run stopped after Limit. Bootout and Bootstrap build the arguments and go through
 * Exec. When Run is set, each step calls Run instead and no file is checked.
 */
#include "engine/migrate/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillon::migrate {

namespace {

constexpr std::string_view kNotRunnable = "launchctl cannot be run";

}  // namespace

Status ExecLaunchctl::Available() {
  if (Run) return {};
  struct stat st {};
  // The errno from stat, such as ENOENT for a missing file, is kept inside the "cannot be run"
  // error.
  if (::stat(Path.c_str(), &st) != 0) return Fail(Error::Wrap(kNotRunnable, Error::FromErrno(errno, Path)));
  if (!S_ISREG(st.st_mode) || ::access(Path.c_str(), X_OK) != 0) {
    return Fail(Error::Wrap(kNotRunnable, Error::FromErrno(EACCES, Path)));
  }
  return {};
}

Result<process::RunResult> ExecLaunchctl::Exec(const std::vector<std::string>& args) {
  if (auto st = Available(); !st) return Fail(st.error());
  process::Command cmd;
  cmd.Program = Path;
  cmd.Args = args;
  cmd.Env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  cmd.Dir = "/";
  process::RunOptions opts;
  opts.StdoutLimit = 4096;
  opts.StderrLimit = 4096;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Limit);
  auto r = process::Run(ctx, std::move(cmd), opts);
  cancel();
  if (!r) return Fail(Error::Wrap(kNotRunnable, r.error()));
  return r;
}

Status ExecLaunchctl::Bootout(const std::string& domain, const std::string& label) {
  const std::vector<std::string> args = {"bootout", domain + "/" + label};
  if (Run) {
    (void)Run(args);
    return {};
  }
  auto r = Exec(args);
  if (!r) return Fail(r.error());
  return {};
}

Status ExecLaunchctl::Bootstrap(const std::string& domain, const std::string& plist) {
  const std::vector<std::string> args = {"bootstrap", domain, plist};
  if (Run) return Run(args);
  auto r = Exec(args);
  if (!r) return Fail(r.error());
  if (r->Stopped) return Fail("launchctl: no answer within the time limit");
  if (!r->Status.Success()) return Fail("launchctl: " + r->Status.Text());
  return {};
}

}  // namespace quillon::migrate

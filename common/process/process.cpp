#include "common/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

namespace quillon::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait looks at the child when the system offers no process descriptor.
constexpr auto kPollStep = std::chrono::milliseconds(10);

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status CheckCommand(const Command& cmd) {
  if (cmd.Program.empty() || HasNul(cmd.Program)) return Fail("process: invalid program path");
  if (HasNul(cmd.Dir)) return Fail("process: invalid working folder");
  for (const std::string& a : cmd.Args) {
    if (HasNul(a)) return Fail("process: an argument holds a NUL byte");
  }
  for (const std::string& e : cmd.Env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0 || HasNul(e)) return Fail("process: invalid environment entry");
  }
  return {};
}

// The descriptor the child gets for one of its standard streams, and the parent's end of a pipe.
struct Wiring {
  Fd child;         // owned source for Null and Pipe
  int source = -1;  // what the child's descriptor is duplicated from
  Fd parent;        // the parent's end of a pipe
};

Result<Wiring> Wire(const Io& io, bool child_reads) {
  Wiring w;
  switch (io.kind()) {
    case Io::Kind::Null: {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return Fail(Error::FromErrno(errno, "process: open /dev/null"));
      w.child = Fd(fd);
      break;
    }
    case Io::Kind::Pipe: {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      auto& [read, write] = *p;
      w.child = std::move(child_reads ? read : write);
      w.parent = std::move(child_reads ? write : read);
      break;
    }
    case Io::Kind::From:
      if (io.fd() < 0) return Fail(Error::FromErrno(EBADF, "process: descriptor"));
      w.source = io.fd();
      return w;
  }
  w.source = w.child.Get();
  return w;
}

ExitStatus Decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.Code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.Signal = WTERMSIG(st);
  }
  return s;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// Milliseconds until `deadline` for poll, rounded up so that a wait never ends early.
int PollMillis(SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max()) return -1;
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

Result<std::string> SelfExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink /proc/self/exe"));
  if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') {
    return Fail(Error("readlink /proc/self/exe: not an absolute path"));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

Status DisableCoreFiles() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Fail(Error::FromErrno(errno, "setrlimit RLIMIT_CORE"));
  return {};
}

Status ProtectMemory() {
  if (auto st = DisableCoreFiles(); !st) return st;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return Fail(Error::FromErrno(errno, "prctl PR_SET_DUMPABLE"));
  return {};
}

Result<std::pair<Fd, Fd>> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "process: pipe"));
  return std::pair<Fd, Fd>(Fd(p[0]), Fd(p[1]));
}

std::string ExitStatus::Text() const {
  if (Signal != 0) {
    const char* abbrev = ::sigabbrev_np(Signal);
    return abbrev ? "signal SIG" + std::string(abbrev) : "signal " + std::to_string(Signal);
  }
  if (Code < 0) return "exit status unknown";
  return "exit status " + std::to_string(Code);
}

Result<std::unique_ptr<Process>> Start(const Command& cmd) {
  if (auto st = CheckCommand(cmd); !st) return Fail(st.error());

  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.Program.c_str()));
  for (const std::string& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(cmd.Env.size() + 1);
  for (const std::string& e : cmd.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Wiring wires[3];
  const Io* ios[3] = {&cmd.Stdin, &cmd.Stdout, &cmd.Stderr};
  for (int i = 0; i < 3; ++i) {
    auto w = Wire(*ios[i], i == 0);
    if (!w) return Fail(w.error());
    wires[i] = std::move(*w);
  }

  // The three sources are first moved above every descriptor involved, then onto 0, 1 and 2, so
  // that no source is overwritten before it is used (a source may itself be 0, 1 or 2). Then
  // everything from 3 up is closed: the child holds exactly the descriptors it was given.
  int scratch = 3;
  for (const Wiring& w : wires) scratch = std::max(scratch, w.source + 1);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&fa); rc != 0) {
    return Fail(Error::FromErrno(rc, "process: start"));
  }
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return Fail(Error::FromErrno(rc, "process: start"));
  }
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i)
    rc = ::posix_spawn_file_actions_adddup2(&fa, wires[i].source, scratch + i);
  for (int i = 0; i < 3 && rc == 0; ++i) rc = ::posix_spawn_file_actions_adddup2(&fa, scratch + i, i);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0 && !cmd.Dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());

  // Our programs ignore SIGPIPE and some threads block signals; an ignored disposition and the
  // mask survive exec, so the child would otherwise inherit both.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, cmd.Program.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::FromErrno(rc, "process: start"));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pidfd_ = Fd(PidfdOpen(pid));
  p->stdin_ = std::move(wires[0].parent);
  p->stdout_ = std::move(wires[1].parent);
  p->stderr_ = std::move(wires[2].parent);
  return p;
}

Process::~Process() {
  if (!TryWait()) {
    Signal(SIGKILL);
    Wait();
  }
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  // Until the reap, which happens only under this lock, the id still names our child.
  if (reaped_) return Fail(ErrDone);
  int rc = pidfd_.Valid() ? PidfdSignal(pidfd_.Get(), sig) : ::kill(pid_, sig);
  if (rc != 0 && pidfd_.Valid() && errno == ENOSYS) rc = ::kill(pid_, sig);
  if (rc != 0) return Fail(Error::FromErrno(errno, "process: signal"));
  return {};
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  int st = 0;
  const pid_t r = io::Retry([&] { return ::waitpid(pid_, &st, WNOHANG); });
  if (r == 0) return std::nullopt;
  reaped_ = true;
  // ECHILD: someone else collected it; the status is lost but the child is gone all the same.
  status_ = r == pid_ ? Decode(st) : ExitStatus{};
  return status_;
}

std::optional<ExitStatus> Process::WaitUntil(SteadyClock::time_point deadline) {
  for (;;) {
    if (auto s = TryWait()) return s;
    if (SteadyClock::now() >= deadline) return std::nullopt;
    if (pidfd_.Valid()) {
      // Readable once the child has ended; the reap is TryWait's.
      pollfd p{pidfd_.Get(), POLLIN, 0};
      ::poll(&p, 1, PollMillis(deadline));
    } else {
      const auto left = deadline - SteadyClock::now();
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, kPollStep));
    }
  }
}

std::optional<ExitStatus> Process::WaitFor(Duration timeout) {
  const auto now = SteadyClock::now();
  if (timeout > SteadyClock::time_point::max() - now) return WaitUntil(SteadyClock::time_point::max());
  return WaitUntil(now + timeout);
}

ExitStatus Process::Wait() { return *WaitUntil(SteadyClock::time_point::max()); }

ExitStatus Process::Terminate(Duration grace) {
  if (grace > Duration::zero()) {
    Signal(SIGTERM);
    if (auto s = WaitFor(grace)) return *s;
  }
  Signal(SIGKILL);
  return Wait();
}

}  // namespace quillon::process

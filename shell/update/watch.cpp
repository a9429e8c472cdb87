#include "shell/update/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/io/io.h"
#include "core/logx/logx.h"
#include "shell/update/swapped.h"

extern char** environ;

namespace quillon::update {
namespace {

// A shell started by an update's watcher finds there "<descriptor>:<the watcher's pid>".
constexpr const char* kWatchVariable = "QUILLON_UPDATE_WATCH";
constexpr int kWatchFd = 3;

using io::Fd;

std::mutex g_swapped_mu;
std::optional<Swapped> g_swapped;

// What the watcher may call: it is a fork of a process with threads, so only calls that are safe
// after fork, and no allocation; everything it needs is made before the fork.
void Nap(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1'000'000L;
}

// A child as the system starts it: no signal blocked or ignored, the standard descriptors on
// /dev/null, nothing else open but `keep` (negative entries are none).
void CleanSlate(int keep_a, int keep_b) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) (void)dup2(null, fd);
  }
  int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
  unsigned from = 3;
  for (int k : keep) {
    if (k < static_cast<int>(from)) continue;
    if (k > static_cast<int>(from)) (void)close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  (void)close_range(from, ~0U, 0);
}

// Whether the shell wrote its byte before it ended, without waiting for one.
bool Reported(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 0) > 0 && read(fd, &byte, 1) == 1;
}

void WriteDecimal(char* at, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
}

struct WatchPlan {
  int parent_fd = -1;  // the tree's folder
  const char* root_name = nullptr;
  const char* old_name = nullptr;
  dev_t dev = 0;
  ino_t old_tree = 0, new_tree = 0;
  int error_log = -1;  // the new shell's standard error, or none
  char* const* argv = nullptr;
  char* const* plain_env = nullptr;    // for any other start
  char* const* watched_env = nullptr;  // for the watched start, with watch_value filled in
  char* watch_value = nullptr;         // where the watcher writes "<fd>:<its pid>"
  pid_t parent = 0;
  long grace_ms = 0;
};

[[noreturn]] void Watch(const WatchPlan& p) {
  CleanSlate(p.parent_fd, p.error_log);
  // The new shell can only take the instance lock once this process's parent has ended.
  for (long waited = 0; getppid() == p.parent && waited < 300'000; waited += 20) Nap(20);

  // The new shell says that it started by writing to a pipe only this watcher gave it. Nothing
  // anyone else can make or remove beside the tree counts as that sign.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) {
    execve(p.argv[0], p.argv, p.plain_env);
    _exit(127);
  }
  p.watch_value[0] = static_cast<char>('0' + kWatchFd);
  p.watch_value[1] = ':';
  WriteDecimal(p.watch_value + 2, static_cast<long>(getpid()));
  const pid_t shell = fork();
  if (shell == 0) {
    if (p.error_log >= 0) (void)dup2(p.error_log, STDERR_FILENO);
    if (report[1] == kWatchFd) {
      (void)fcntl(kWatchFd, F_SETFD, 0);
    } else {
      (void)dup2(report[1], kWatchFd);
    }
    execve(p.argv[0], p.argv, p.watched_env);
    _exit(127);
  }
  if (shell < 0) {
    execve(p.argv[0], p.argv, p.plain_env);
    _exit(127);
  }
  (void)close(report[1]);

  bool started = false, restart = false, listening = true;
  const long since = NowMs();
  for (;;) {
    if (listening) {
      pollfd wait{report[0], POLLIN, 0};
      if (poll(&wait, 1, 50) > 0) {
        char byte = 0;
        const ssize_t n = read(report[0], &byte, 1);
        if (n == 1) {
          started = true;
          break;
        }
        // Every writer is gone: the shell's end decides.
        if (n == 0) listening = false;
      }
    } else {
      Nap(50);
    }
    int status = 0;
    if (waitpid(shell, &status, WNOHANG) == shell) {
      started = Reported(report[0]);
      break;
    }
    if (NowMs() - since >= p.grace_ms) {
      kill(shell, SIGKILL);
      while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
      }
      // It came up at the last moment: it runs again, from the new tree.
      started = restart = Reported(report[0]);
      break;
    }
  }
  // Started: the old tree stays where it is kept, for the next start to remove.
  if (started && !restart) _exit(0);
  if (!started && same_at(p.parent_fd, p.old_name, p.dev, p.old_tree) &&
      same_at(p.parent_fd, p.root_name, p.dev, p.new_tree) &&
      renameat2(p.parent_fd, p.old_name, p.parent_fd, p.root_name, RENAME_EXCHANGE) == 0) {
    // The old tree is back. The failed one, now under the old one's name, carries the mark that
    // the old shell's start finds when it removes it, and says that the update failed.
    const int failed = openat(p.parent_fd, p.old_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (failed >= 0 && fstat(failed, &st) == 0 && st.st_ino == p.new_tree) {
      const int mark =
          openat(failed, kRolledBackMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (mark >= 0) (void)close(mark);
    }
    if (failed >= 0) (void)close(failed);
    (void)fsync(p.parent_fd);
  }
  execve(p.argv[0], p.argv, p.plain_env);
  _exit(127);
}

}  // namespace

void keep_swapped(Swapped swapped) {
  std::lock_guard lock(g_swapped_mu);
  g_swapped = std::move(swapped);
}

std::optional<Swapped> take_swapped() {
  std::optional<Swapped> swapped;
  std::lock_guard lock(g_swapped_mu);
  swapped.swap(g_swapped);
  return swapped;
}

bool relaunch_installed(const std::string& executable, std::chrono::milliseconds grace,
                        const std::string& error_log) {
  std::optional<Swapped> swapped = take_swapped();
  if (!swapped || executable.empty()) return false;
  // Everything the watcher uses is made here: after the fork it may not allocate. The watch's
  // variable is never passed on, should it be in the environment again.
  const std::string variable = std::string(kWatchVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(variable)) env.emplace_back(*e);
  }
  std::string watch_entry = variable + std::string(32, '\0');
  std::vector<char*> plain_env, watched_env;
  for (std::string& e : env) plain_env.push_back(e.data());
  watched_env = plain_env;
  watched_env.push_back(watch_entry.data());
  plain_env.push_back(nullptr);
  watched_env.push_back(nullptr);
  std::string exe = executable;
  char* const argv[] = {exe.data(), nullptr};
  // The new shell's errors are the user's alone, as the log folder's other files: a file left there
  // with wider rights is narrowed, and one that cannot be is not written to.
  Fd log;
  if (!error_log.empty()) {
    int fd = -1;
    std::int64_t size = 0;
    if (logx::OpenLogFile(error_log, fd, size)) log = Fd(fd);
    if (log.Valid() && ftruncate(log.Get(), 0) != 0) log = Fd();
  }

  WatchPlan plan;
  plan.parent_fd = swapped->parent.Get();
  plan.root_name = swapped->root_name.c_str();
  plan.old_name = swapped->old_name.c_str();
  plan.dev = swapped->dev;
  plan.old_tree = swapped->old_tree;
  plan.new_tree = swapped->new_tree;
  plan.error_log = log.Get();
  plan.argv = argv;
  plan.plain_env = plain_env.data();
  plan.watched_env = watched_env.data();
  plan.watch_value = watch_entry.data() + variable.size();
  plan.parent = getpid();
  plan.grace_ms = static_cast<long>(grace.count());
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) Watch(plan);
  return true;
}

namespace {

// The write end of the pipe the watcher of this start waits on; -1 when there is none (left).
std::atomic<int> g_watch{-1};

}  // namespace

void take_watch() {
  const char* value = getenv(kWatchVariable);
  if (value == nullptr) return;
  const std::string text = value;
  (void)unsetenv(kWatchVariable);
  // "<descriptor>:<the watcher's pid>".
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != ':' || fd < 3 || fd > 1024) return;
  // Only the write end of a pipe can be the watcher's: whatever else has that number is left be.
  struct stat st {};
  const int flags = fcntl(static_cast<int>(fd), F_GETFL);
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 ||
      (flags & O_ACCMODE) != O_WRONLY)
    return;
  // Only the watcher's own child is watched: a parent that is not the named watcher means it ended
  // before this start (or that this start only inherited the variable), and nobody reads the pipe.
  const char* pid_text = end + 1;
  errno = 0;
  const long pid = std::strtol(pid_text, &end, 10);
  if (errno != 0 || end == pid_text || *end != '\0' || pid <= 1 || pid != static_cast<long>(getppid())) {
    (void)close(static_cast<int>(fd));
    return;
  }
  (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  const int old = g_watch.exchange(static_cast<int>(fd));
  if (old >= 0 && old != fd) (void)close(old);
}

bool watched() { return g_watch.load() >= 0; }

void report_started() {
  const int descriptor = g_watch.exchange(-1);
  if (descriptor < 0) return;
  // The watch ends here: what the shell writes on its standard error from now on would only grow
  // the log folder's file for as long as it runs.
  Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.Valid()) (void)dup2(null.Get(), STDERR_FILENO);
  (void)io::Write(descriptor, "1");
  (void)close(descriptor);
}

}  // namespace quillon::update

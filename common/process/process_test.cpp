/*
 * Tests for starting, signalling, reaping and running child processes, most of them driving the
 * helper program "process_test_child" that sits beside the test binary and picking what it does
 * with its first argument. Program and Child build a Command whose standard streams default to
 * /dev/null, and MustRun runs one under the background context, turning a failed start into a test
 * failure instead of an abort. The suite ignores SIGPIPE, as every program of this system does, so
 * writes to a vanished child show up as EPIPE. The checks cover what the child inherits, exit
 * statuses, waits and their timeouts, signals after the reap (including a recycled id in a private
 * pid namespace), and Run's output limits and stopping.
 */
#include "common/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/tempdir.h"

namespace quillon::process {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string ChildPath() {
  return (std::filesystem::path(SelfExecutable().value()).parent_path() / "process_test_child").string();
}

Command Program(std::string path, std::vector<std::string> args = {}, std::vector<std::string> env = {},
                std::string dir = {}) {
  Command s;
  s.Program = std::move(path);
  s.Args = std::move(args);
  s.Env = std::move(env);
  s.Dir = std::move(dir);
  return s;
}

Command Child(std::vector<std::string> args) { return Program(ChildPath(), std::move(args)); }

// On a failed start this records the failure and returns an empty RunResult, so the expectations
// that follow fail rather than crash.
RunResult MustRun(Command cmd, const RunOptions& options = {}, const Context& ctx = Context::Background()) {
  auto r = process::Run(ctx, std::move(cmd), options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : RunResult{};
}

// Reads up to the first newline from `fd`.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// 0 when the error has no Errno detail, which is what a command refused by the argument checks
// gives, before any spawn.
int ErrnoOf(const Error& e) {
  const Errno* n = As<Errno>(e);
  return n ? n->code : 0;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Every program of this system runs with SIGPIPE ignored.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Each call makes a new folder, kept in dirs_ until the test object goes away.
  std::string Temp() {
    return dirs_.emplace_back(std::make_unique<fixtures::TempDir>("process-test"))->path();
  }

 private:
  std::vector<std::unique_ptr<fixtures::TempDir>> dirs_;
};

TEST_F(ProcessTest, ArgumentsAndEnvironmentAreExactlyTheOnesGiven) {
  // Set only in the parent: the case with an empty Env must print nothing at all, proving no
  // variable is inherited.
  ASSERT_EQ(::setenv("QUILLON_PARENT_ONLY", "leak", 1), 0);
  struct Case {
    std::vector<std::string> env;
  } cases[] = {{{}}, {{"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8", "TMPDIR=/data dir", "EMPTY="}}};
  for (const auto& c : cases) {
    Command s = Child({"env"});
    s.Env = c.env;
    std::string want;
    for (const auto& e : c.env) want += e + "\n";
    EXPECT_EQ(MustRun(s).Stdout.Kept, want);
  }
  const RunResult args = MustRun(Child({"args", "two words", "", "--x=<&>"}));
  // argv[0] is Program itself, and the empty argument comes back as an empty line.
  EXPECT_EQ(args.Stdout.Kept, ChildPath() + "\nargs\ntwo words\n\n--x=<&>\n");
  ::unsetenv("QUILLON_PARENT_ONLY");
}

TEST_F(ProcessTest, ChildHoldsOnlyTheDescriptorsItWasGiven) {
  // Descriptors the parent leaves inheritable by mistake must not reach the child either.
  const int loose = ::open("/dev/null", O_RDONLY);
  int loose_pipe[2];
  ASSERT_EQ(::pipe(loose_pipe), 0);
  EXPECT_EQ(MustRun(Child({"fds"})).Stdout.Kept, "0 1 2\n");

  // Both output streams into one file of the caller, which keeps owning it.
  const std::string file = Temp() + "/out";
  // One descriptor for both streams: each Wiring duplicates the same source, and "flood 3 2"
  // should leave 3 + 2 = 5 bytes in the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Command s = Child({"flood", "3", "2"});
  s.Stdout = Io::From(fd);
  s.Stderr = Io::From(fd);
  auto p = Start(s);
  ASSERT_TRUE(p) << p.error().Text();
  // Io::From creates no parent end, so the Process holds nothing for that stream.
  EXPECT_FALSE((*p)->Stdout().Valid());
  EXPECT_EQ((*p)->Wait().Code, 0);
  EXPECT_EQ(std::filesystem::file_size(file), 5u);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the caller's descriptor was closed";

  // Standard input on /dev/null reads as empty at once.
  EXPECT_EQ(MustRun(Child({"cat"})).Stdout.Kept, "");
  ::close(fd);
  ::close(loose);
  ::close(loose_pipe[0]);
  ::close(loose_pipe[1]);
}

TEST_F(ProcessTest, APipeOfTheCallerFeedsTheChild) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe) << pipe.error().Text();
  auto& [read, write] = *pipe;
  // Both ends are close-on-exec, so only the dup2 onto descriptor 0 puts the read end into the
  // child.
  EXPECT_EQ(::fcntl(read.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(write.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  Command s = Child({"cat"});
  s.Stdin = Io::From(read.Get());
  s.Stdout = Io::Pipe();
  auto p = Start(s);
  ASSERT_TRUE(p) << p.error().Text();
  // The parent drops its ends once the child has its copy; closing the write end is what lets cat
  // see end of file and exit, or Wait would block.
  read.Close();
  ASSERT_TRUE(WriteAll(write.Get(), "fed\n"));
  write.Close();
  char buf[16];
  // All four bytes of "fed\n" come back in a single read here.
  EXPECT_EQ(::read((*p)->Stdout().Get(), buf, sizeof buf), 4);
  EXPECT_EQ((*p)->Wait().Code, 0);
}

TEST_F(ProcessTest, WorkingFolderAndStartFailures) {
  const std::string dir = Temp();
  Command s = Child({"cwd"});
  s.Dir = dir;
  // The child reports its folder with links resolved, so the expected path is made canonical too.
  EXPECT_EQ(MustRun(s).Stdout.Kept, std::filesystem::canonical(dir).string() + "\n");

  const std::string plain = dir + "/plain";
  ::close(::open(plain.c_str(), O_WRONLY | O_CREAT, 0600));
  struct Case {
    const char* what;
    Command cmd;
    int err;  // 0: refused before anything is started
  } cases[] = {
      {"missing program", Program(dir + "/missing"), ENOENT},
      {"not executable", Program(plain), EACCES},
      {"missing folder", Program(ChildPath(), {}, {}, dir + "/missing"), ENOENT},
      {"NUL in an argument", Program(ChildPath(), {std::string("a\0b", 3)}), 0},
      {"entry without =", Program(ChildPath(), {}, {"PATH"}), 0},
      {"empty program", Program(""), 0},
  };
  for (const auto& c : cases) {
    auto p = Start(c.cmd);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(ErrnoOf(p.error()), c.err) << c.what << ": " << p.error().Text();
  }
  // Run reports a start failure as an error rather than as a result.
  EXPECT_FALSE(process::Run(Context::Background(), Program(dir + "/missing"), {}));
}

TEST_F(ProcessTest, SignalsStartAtTheirDefaults) {
  // Started from a thread that blocks SIGTERM, in a process that ignores SIGPIPE: neither may leak
  // into the child, or it could not be stopped and would never see a broken pipe.
  std::string seen;
  // Start must reset the thread's signal mask and the process's ignored SIGPIPE through its spawn
  // attributes, whatever the starting thread has set.
  std::thread t([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    seen = MustRun(Child({"signals"})).Stdout.Kept;
  });
  t.join();
  EXPECT_EQ(seen, "pipe=default term=default blocked=0\n");
}

TEST_F(ProcessTest, ExitStatusesAndTheirTexts) {
  auto exited = Start(Child({"exit", "7"}));
  ASSERT_TRUE(exited);
  const ExitStatus e = (*exited)->Wait();
  EXPECT_EQ(e.Code, 7);
  EXPECT_EQ(e.Signal, 0);
  EXPECT_EQ(e.Text(), "exit status 7");
  // Collected once and kept.
  EXPECT_EQ((*exited)->TryWait()->Code, 7);

  auto killed = Start(Child({"sleep"}));
  ASSERT_TRUE(killed);
  // A grace of 0 sends SIGKILL alone; a signalled child has Code -1.
  const ExitStatus k = (*killed)->Terminate(0s);
  EXPECT_EQ(k.Code, -1);
  EXPECT_EQ(k.Signal, SIGKILL);
  EXPECT_EQ(k.Text(), "signal SIGKILL");
  EXPECT_FALSE(k.Success());
}

TEST_F(ProcessTest, WaitForHonoursItsTimeoutAndTerminateUsesSigtermFirst) {
  Command s = Child({"sleep"});
  s.Stdout = Io::Pipe();
  auto p = Start(s);
  ASSERT_TRUE(p);
  // Waiting for "ready" makes sure the child is running before any timing starts.
  ASSERT_EQ(ReadLine((*p)->Stdout().Get()), "ready");
  EXPECT_FALSE((*p)->WaitFor(0s));
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE((*p)->WaitFor(100ms));
  // PollMillis rounds the remaining time up, so a 100 ms wait never ends sooner.
  EXPECT_GE(SteadyClock::now() - t0, 100ms);
  const auto t1 = SteadyClock::now();
  // This child obeys SIGTERM, so it ends long before the 10 s grace would expire.
  EXPECT_EQ((*p)->Terminate(10s).Signal, SIGTERM);
  EXPECT_LT(SteadyClock::now() - t1, 5s);
}

TEST_F(ProcessTest, TerminateKillsAChildThatIgnoresSigterm) {
  Command s = Child({"ignore-term"});
  s.Stdout = Io::Pipe();
  auto p = Start(s);
  ASSERT_TRUE(p);
  ASSERT_EQ(ReadLine((*p)->Stdout().Get()), "ready");
  const auto t0 = SteadyClock::now();
  // The child ignores SIGTERM, so only the SIGKILL sent after the 300 ms grace ends it.
  EXPECT_EQ((*p)->Terminate(300ms).Signal, SIGKILL);
  EXPECT_GE(SteadyClock::now() - t0, 300ms);
}

TEST_F(ProcessTest, SignalAfterTheReapIsRefusedFromEveryThread) {
  auto p = Start(Child({"sleep"}));
  ASSERT_TRUE(p);
  Process& proc = **p;
  // Zombie or not, until the reap the id is still ours and signals are harmless.
  std::thread waiter([&] { proc.Wait(); });
  std::vector<std::thread> signallers;
  std::atomic<int> after_reap_ok{0};
  for (int i = 0; i < 4; ++i) {
    signallers.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        // Reaped is looked at before Signal: once TryWait has seen the reap, reaped_ never goes
        // back, so that Signal must return ErrDone. Before the reap either outcome is allowed.
        const bool reaped = proc.TryWait().has_value();
        auto st = proc.Signal(0);
        if (reaped && st) ++after_reap_ok;
        if (reaped) {
          EXPECT_TRUE(!st && Is(st.error(), ErrDone));
        }
        std::this_thread::sleep_for(100us);
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  // Signal 0 sent before this kill reaches a running or zombie child that still holds its id.
  ASSERT_TRUE(proc.Signal(SIGKILL));
  waiter.join();
  for (auto& t : signallers) t.join();
  EXPECT_EQ(after_reap_ok, 0);
  EXPECT_TRUE(Is(proc.Signal(SIGTERM).error(), ErrDone));
}

// In a private pid namespace a reaped child's id can be handed to a new process on purpose. Exit
// codes: 0 passed, 77 the system offers no such namespace, others name the failed check.
int RecycledPidScenario() {
  auto p = Start(Program("/bin/true"));
  if (!p) return 10;
  const pid_t old = (*p)->Pid();
  if ((*p)->Wait().Code != 0) return 11;
  // set_tid asks clone3 for exactly the id the reaped child had; where that is not possible the
  // scenario counts as unsupported (77).
  clone_args args{};
  args.exit_signal = SIGCHLD;
  pid_t want = old;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&want);
  args.set_tid_size = 1;
  const long heir = ::syscall(SYS_clone3, &args, sizeof args);
  if (heir < 0) return 77;
  // The heir just waits until it is killed below.
  if (heir == 0) {
    for (;;) ::pause();
  }
  if (heir != old) return 12;
  const auto st = (*p)->Signal(SIGTERM);
  if (st || !Is(st.error(), ErrDone)) return 13;
  // The destructor's TryWait finds the kept status, so it sends no SIGKILL that could hit the
  // heir.
  p->reset();  // the handle's clean-up must not reach the heir either
  ::usleep(50'000);
  int status = 0;
  // 0 means the heir is still running, untouched by the handle.
  if (::waitpid(static_cast<pid_t>(heir), &status, WNOHANG) != 0) return 14;
  ::kill(static_cast<pid_t>(heir), SIGKILL);
  ::waitpid(static_cast<pid_t>(heir), &status, 0);
  // Passes only when the heir was ended by this SIGKILL, not by anything the handle did.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 15;
}

TEST_F(ProcessTest, SignalAfterTheReapNeverReachesARecycledPid) {
  // The namespaces are made in a forked child so the test process keeps its own; CLONE_NEWPID
  // affects only children forked after the unshare.
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t runner = ::fork();  // pid 1 of the new namespace
    if (runner == 0) ::_exit(RecycledPidScenario());
    int st = 0;
    if (runner < 0 || ::waitpid(runner, &st, 0) != runner) ::_exit(20);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 21);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(outer, &st, 0), outer);
  ASSERT_TRUE(WIFEXITED(st));
  // 77 means either the namespaces or the chosen id could not be had.
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private pid namespace on this machine";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(ProcessTest, DroppingARunningProcessKillsAndReapsIt) {
  auto p = Start(Child({"sleep"}));
  ASSERT_TRUE(p);
  const pid_t pid = (*p)->Pid();
  // Destruction kills the running child and reaps it.
  p->reset();
  // Already collected: no zombie is left for us to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, WritingToAChildThatIsGoneIsAnError) {
  Command s = Child({"exit", "0"});
  s.Stdin = Io::Pipe();
  auto p = Start(s);
  ASSERT_TRUE(p);
  (*p)->Wait();
  // The only read end was the child's, which is gone; with SIGPIPE ignored the write fails with
  // EPIPE.
  const auto st = WriteAll((*p)->Stdin().Get(), "request\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), EPIPE);
}

TEST_F(ProcessTest, RunKeepsTheLimitsOfLargeOutputsOnBothStreams) {
  // 8 MiB on each stream: Total counts every byte, while Kept stops at each limit.
  constexpr long kBig = 8L << 20;
  RunOptions o;
  o.StdoutLimit = 1 << 20;
  o.StderrLimit = 64 << 10;
  const RunResult r = MustRun(Child({"flood", std::to_string(kBig), std::to_string(kBig)}), o);
  EXPECT_EQ(r.Status.Code, 0);
  EXPECT_EQ(r.Stdout.Total, kBig);
  EXPECT_EQ(r.Stderr.Total, kBig);
  EXPECT_EQ(r.Stdout.Kept.size(), o.StdoutLimit);
  EXPECT_EQ(r.Stderr.Kept.size(), o.StderrLimit);
  EXPECT_TRUE(r.Stdout.Truncated());
  EXPECT_EQ(r.Stdout.Kept.substr(0, 27), "abcdefghijklmnopqrstuvwxyza");

  // A large input while the child answers at once: neither side may wait for the other.
  std::string input(4 << 20, 'x');
  // Digit markers spread through the input, so a lost or reordered chunk changes the comparison.
  for (std::size_t i = 0; i < input.size(); i += 4093) input[i] = static_cast<char>('0' + i % 10);
  RunOptions echo;
  echo.Input = input;
  // A limit above the 4 MiB input, so nothing is truncated.
  echo.StdoutLimit = 8 << 20;
  const RunResult c = MustRun(Child({"cat"}), echo);
  EXPECT_EQ(c.Stdout.Kept, input);
  EXPECT_FALSE(c.Stdout.Truncated());

  // A child that never reads its input does not hold Run.
  RunOptions unread;
  // The child exits without reading; Run must not block on this unread input.
  unread.Input = std::string(1 << 20, 'y');
  EXPECT_EQ(MustRun(Child({"exit", "3"}), unread).Status.Code, 3);
}

TEST_F(ProcessTest, RunStopsTheChildWhenTheContextEnds) {
  // A deadline, and a child that ignores SIGTERM: killed after the grace.
  {
    // The deadline leaves the child time to start and ignore SIGTERM even on a loaded machine.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    RunOptions o;
    o.StopGrace = 300ms;
    const auto t0 = SteadyClock::now();
    const RunResult r = MustRun(Child({"ignore-term"}), o, ctx);
    const auto took = SteadyClock::now() - t0;
    EXPECT_TRUE(r.Stopped);
    EXPECT_EQ(r.Status.Signal, SIGKILL);
    EXPECT_EQ(r.Stdout.Kept, "ready\n");
    EXPECT_GE(took, 1300ms);
    EXPECT_LT(took, 10s);
  }
  // A cancellation without a deadline, and a child that obeys SIGTERM.
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The canceller captures its own copy of cancel.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    RunOptions o;
    o.StopGrace = 10s;
    const auto t0 = SteadyClock::now();
    const RunResult r = MustRun(Child({"sleep"}), o, ctx);
    canceller.join();
    EXPECT_TRUE(r.Stopped);
    // The sleeping child obeys SIGTERM, so it ends well within the 10 s grace.
    EXPECT_EQ(r.Status.Signal, SIGTERM);
    EXPECT_LT(SteadyClock::now() - t0, 5s);
  }
  // Already over: nothing is started.
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    // A context that is already over fails with ErrCanceled and nothing is started.
    auto r = process::Run(ctx, Child({"exit", "0"}), {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
}

TEST_F(ProcessTest, RunDoesNotWaitForAGrandchildHoldingThePipes) {
  const auto t0 = SteadyClock::now();
  const RunResult r = MustRun(Child({"grandchild"}));
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  EXPECT_EQ(r.Status.Code, 0);
  ASSERT_EQ(r.Stdout.Kept.rfind("grandchild ", 0), 0u) << r.Stdout.Kept;
  // Eleven characters of "grandchild " come before the id; the grandchild is killed so it does not
  // outlive the test.
  const pid_t grandchild = std::stoi(r.Stdout.Kept.substr(11));
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace quillon::process

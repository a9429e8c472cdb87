/*
 * Starts a program with three pipes in place of its standard input, output and error, and keeps
 * the parent's ends: the write end of input and the read ends of output and error. ReadLine and
 * ReadAll share the buffer buf_, so bytes that ReadLine read beyond a newline are returned by a
 * later ReadLine or ReadAll. Wait reaps the process once and caches its code in status_. The
 * destructor checks status_ to decide whether it must kill the process first. Stderr takes only
 * what is already in the error pipe, so call it after ReadAll or Wait to see the program's full
 * complaint.
 */
#include "tests/engine/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "tests/fixtures/signal.h"

namespace quillon::testing {

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // Every end is close-on-exec, so the spawned program keeps none of the six pipe ends except the
  // three copies made onto descriptors 0, 1 and 2, which do not inherit the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // argv[0] is the executable path itself. The const_cast only fits posix_spawn's char* arrays;
  // the strings stay alive until the call returns.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The child's environment is exactly env. An empty env gives it no variables at all, not the
  // parent's.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn takes exe as a path and does not search PATH.
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("spawn " + exe);
  }
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: otherwise reading out_ would never see end of file
  // after the child exits, and CloseStdin would not give the child end of input.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  // Without a recorded status the process may still run, so it is killed and reaped, with up to 5
  // seconds allowed for the reaping.
  if (!status_) {
    fixtures::Signal(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  CloseStdin();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

bool Child::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked, so the loop resumes at off. A zero or negative result
    // ends it with false.
    ssize_t n = write(in_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line already buffered is returned without touching the pipe. For example, buf_ "a\nb"
    // returns "a" and keeps "b" for the next call.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // The deadline is fixed once, so repeated polls and reads share one total timeout instead of
    // restarting it.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll that times out loops back, and the deadline check above then returns nullopt.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    ssize_t n = read(out_, tmp, sizeof tmp);
    // End of file (n == 0) returns nullopt even if buf_ holds a partial line. That partial line
    // stays there for ReadAll.
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

std::string Child::ReadAll(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    ssize_t n = read(out_, tmp, sizeof tmp);
    if (n <= 0) break;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  // On timeout the bytes gathered so far are still returned. Exchanging leaves buf_ empty for any
  // later read.
  return std::exchange(buf_, std::string());
}

void Child::CloseStdin() {
  if (in_ >= 0) close(in_);
  // Setting -1 makes a second call, or the destructor's call, a no-op.
  in_ = -1;
}

void Child::Signal(int sig) { fixtures::Signal(pid_, sig); }

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls return the cached code.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code, for example 3. A signal gives 128 plus its number, so
      // SIGKILL (9) yields 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    usleep(5000);
  }
}

std::string Child::Stderr() {
  std::string all;
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    // A zero timeout means nothing is waited for: an empty pipe gives "".
    if (poll(&p, 1, 0) <= 0) break;
    char tmp[4096];
    ssize_t n = read(err_, tmp, sizeof tmp);
    if (n <= 0) break;
    all.append(tmp, static_cast<std::size_t>(n));
  }
  return all;
}

std::string BinDir() {
  const char* d = std::getenv("QUILLON_BIN_DIR");
  // The fallback is relative, so it is resolved against the test's working directory.
  return d ? d : "build/bin";
}

}  // namespace quillon::testing

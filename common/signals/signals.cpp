#include "common/signals/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "common/thread/thread.h"

namespace quillon {
namespace {

std::atomic<int> g_pipe_write{-1};

void OnSignal(int) {
  int saved = errno;
  int fd = g_pipe_write.load();
  if (fd >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

SignalListener::SignalListener(std::initializer_list<int> signals, std::function<void()> on_signal)
    : signals_(signals), on_signal_(std::move(on_signal)) {
  int sig_pipe[2];
  if (pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    close(sig_pipe[0]);
    close(sig_pipe[1]);
    return;
  }
  g_pipe_write = sig_pipe[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals_) sigaction(s, &sa, nullptr);
  int read_fd = sig_pipe[0], write_fd = sig_pipe[1], stop_fd = stop_[0];
  thread_ = NamedThread("signals", [this, read_fd, write_fd, stop_fd] {
    for (;;) {
      pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        char buf[16];
        while (read(read_fd, buf, sizeof buf) > 0) {
        }
        on_signal_();
      }
    }
    g_pipe_write = -1;
    close(read_fd);
    close(write_fd);
  });
}

void SignalListener::Stop() {
  if (!thread_.joinable()) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : signals_) sigaction(s, &sa, nullptr);
  char c = 1;
  [[maybe_unused]] ssize_t n = write(stop_[1], &c, 1);
  thread_.join();
  close(stop_[0]);
  close(stop_[1]);
}

SignalListener::~SignalListener() { Stop(); }

}  // namespace quillon

/*
 * Blocks the chosen signals and hands them to a thread that waits with poll on a signal descriptor
 * and on the read end of a stop pipe, so the callback runs as a plain call on that thread. Stop
 * writes a byte into the pipe, joins the thread and then closes both pipe ends; the thread closes
 * the signal descriptor itself when it leaves its loop.
 */
#include "common/signals/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "common/io/io.h"
#include "common/thread/thread.h"

namespace quillon {
namespace {

sigset_t SetOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockSignals(std::initializer_list<int> signals) {
  const sigset_t set = SetOf(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalListener::SignalListener(std::initializer_list<int> signals, std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)) {
  const sigset_t set = SetOf(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // If the descriptor or the pipe cannot be made, no thread starts: thread_ stays unjoinable, so
  // Stop and the destructor do nothing, yet the signals remain blocked.
  if (sfd < 0) return;
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    close(sfd);
    return;
  }
  const int stop_fd = stop_[0];
  thread_ = NamedThread("signals", [this, sfd, stop_fd] {
    for (;;) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (io::Retry([&] { return poll(fds, 2, -1); }) < 0) break;
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        bool got = false;
        while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) got = true;
        if (got) on_signal_();
      }
    }
    close(sfd);
  });
}

void SignalListener::Stop() {
  if (!thread_.joinable()) return;
  char c = 1;
  [[maybe_unused]] ssize_t n = write(stop_[1], &c, 1);
  thread_.join();
  close(stop_[0]);
  close(stop_[1]);
}

SignalListener::~SignalListener() { Stop(); }

}  // namespace quillon

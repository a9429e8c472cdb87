#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "common/io/io.h"
#include "common/process/process.h"

namespace quillon::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 << 10;
// Without a process descriptor the loop looks at the child this often.
constexpr int kPollStepMs = 10;

struct Sink {
  Fd* fd;
  Output* out;
  std::size_t limit;
};

void Keep(const Sink& s, const char* data, std::size_t n) {
  s.out->Total += static_cast<std::int64_t>(n);
  if (s.out->Kept.size() < s.limit) s.out->Kept.append(data, std::min(n, s.limit - s.out->Kept.size()));
}

// One read of a readable pipe; the pipe is closed at its end or on an error.
void ReadSome(const Sink& s) {
  char buf[kChunk];
  const auto n = io::Read(s.fd->Get(), buf, sizeof buf);
  if (n && *n > 0) {
    Keep(s, buf, *n);
  } else if (n || io::ErrnoOf(n.error()) != EAGAIN) {
    s.fd->Close();
  }
}

// What the ended child left in the pipe, and no more: a grandchild may hold the pipe open and keep
// writing, and that must not keep Run from returning.
void Drain(const Sink& s) {
  if (!s.fd->Valid()) return;
  int avail = 0;
  if (::ioctl(s.fd->Get(), FIONREAD, &avail) != 0) avail = 0;
  char buf[kChunk];
  while (avail > 0) {
    const auto n =
        io::Read(s.fd->Get(), buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(avail)));
    if (!n || *n == 0) break;
    Keep(s, buf, *n);
    avail -= static_cast<int>(*n);
  }
  s.fd->Close();
}

int MillisUntil(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  return static_cast<int>(
      std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
}

}  // namespace

Result<RunResult> Run(const Context& ctx, Command cmd, const RunOptions& options) {
  if (auto err = ctx.Err()) return Fail(*err);
  cmd.Stdin = options.Input.empty() ? Io::Null() : Io::Pipe();
  cmd.Stdout = Io::Pipe();
  cmd.Stderr = Io::Pipe();

  // Cancellation without a deadline has to wake the poll below.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Fail(Error::FromErrno(errno, "process: eventfd"));

  auto started = Start(cmd);
  if (!started) return Fail(started.error());
  Process& p = **started;
  for (Fd* fd : {&p.Stdin(), &p.Stdout(), &p.Stderr()}) {
    if (fd->Valid()) ::fcntl(fd->Get(), F_SETFL, ::fcntl(fd->Get(), F_GETFL) | O_NONBLOCK);
  }
  const int wake_fd = wake.Get();
  Context::Registration reg = ctx.OnCancel([wake_fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });

  RunResult result;
  const Sink out{&p.Stdout(), &result.Stdout, options.StdoutLimit};
  const Sink err{&p.Stderr(), &result.Stderr, options.StderrLimit};
  std::string_view input = options.Input;
  for (;;) {
    if (auto st = p.TryWait()) {
      result.Status = *st;
      break;
    }
    if (ctx.Done()) {
      result.Stopped = true;
      result.Status = p.Terminate(options.StopGrace);
      break;
    }
    pollfd fds[5];
    nfds_t n = 0;
    const auto add = [&](int fd, short events) -> pollfd* {
      fds[n] = pollfd{fd, events, 0};
      return &fds[n++];
    };
    pollfd* pin = p.Stdin().Valid() ? add(p.Stdin().Get(), POLLOUT) : nullptr;
    pollfd* pout = p.Stdout().Valid() ? add(p.Stdout().Get(), POLLIN) : nullptr;
    pollfd* perr = p.Stderr().Valid() ? add(p.Stderr().Get(), POLLIN) : nullptr;
    add(wake_fd, POLLIN);
    int timeout = MillisUntil(ctx.Deadline());
    const int exit_watch = p.ExitFd();
    if (exit_watch >= 0) {
      add(exit_watch, POLLIN);
    } else if (timeout < 0 || timeout > kPollStepMs) {
      timeout = kPollStepMs;
    }
    if (::poll(fds, n, timeout) < 0) continue;
    if (pin && pin->revents != 0) {
      const auto w = io::Write(p.Stdin().Get(), input.substr(0, kChunk));
      if (w) input.remove_prefix(*w);
      // A child that stops reading early is its own business: the rest of the input is dropped.
      if (input.empty() || (!w && io::ErrnoOf(w.error()) != EAGAIN)) p.Stdin().Close();
    }
    if (pout && pout->revents != 0) ReadSome(out);
    if (perr && perr->revents != 0) ReadSome(err);
  }
  p.Stdin().Close();
  Drain(out);
  Drain(err);
  return result;
}

}  // namespace quillon::process

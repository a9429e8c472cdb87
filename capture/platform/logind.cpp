/*
 * Wraps one system-bus connection to the session manager. Open connects and caps how long each
 * method call may wait. Inhibit asks for a lock and returns a private copy of its descriptor.
 * WatchSleep installs a signal match whose callback passes PrepareForSleep's boolean to the stored
 * function. The loop accessors expose the bus descriptor, its wanted events and its next deadline,
 * and Process drains queued work, which is where that callback runs.
 */
#include "capture/platform/logind.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <climits>

namespace quillon::capture::platform {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// A session manager that does not answer within this must not hold up a recording.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// sd-bus functions return negative errno values, so the sign is flipped before building the error.
Error BusError(const char* what, int r) { return Error::FromErrno(-r, what); }

}  // namespace

Result<std::unique_ptr<Logind>> Logind::Open() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return Fail(BusError("logind: system bus", r));
  (void)sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return std::unique_ptr<Logind>(new Logind(bus));
}

Logind::~Logind() {
  UnwatchSleep();
  // Flushes pending outgoing messages, then closes the connection and drops this reference to it.
  sd_bus_flush_close_unref(bus_);
}

Result<process::Fd> Logind::Inhibit(const std::string& what, const std::string& who, const std::string& why,
                                    const std::string& mode) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, kService, kPath, kManager, "Inhibit", &err, &reply, "ssss", what.c_str(),
                             who.c_str(), why.c_str(), mode.c_str());
  if (r < 0) {
    // The bus error's own text is preferred over the bare errno; err is freed on this path because
    // the call may have filled it.
    Error e = err.message != nullptr ? Error(std::string("logind: Inhibit: ") + err.message)
                                     : BusError("logind: Inhibit", r);
    sd_bus_error_free(&err);
    return Fail(e);
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the reply: keep a copy of our own.
  const int own = r < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  // The reply is released before either error return, so no path keeps it.
  if (r < 0) return Fail(BusError("logind: Inhibit reply", r));
  if (own < 0) return Fail(Error::FromErrno(errno, "logind: Inhibit descriptor"));
  return process::Fd(own);
}

Status Logind::WatchSleep(std::function<void(bool)> fn) {
  UnwatchSleep();
  // A lambda with no captures converts to the C callback type; the Logind travels as userdata.
  auto on_sleep = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* self = static_cast<Logind*>(userdata);
    int start = 0;
    // A signal whose boolean cannot be read is skipped.
    if (sd_bus_message_read(m, "b", &start) >= 0 && self->sleep_) self->sleep_(start != 0);
    return 0;
  };
  if (int r =
          sd_bus_match_signal(bus_, &match_, kService, kPath, kManager, "PrepareForSleep", on_sleep, this);
      r < 0) {
    // Cleared so that UnwatchSleep has no slot to unreference.
    match_ = nullptr;
    return Fail(BusError("logind: PrepareForSleep", r));
  }
  // Stored only once the match exists; the callback reads it through self at each signal.
  sleep_ = std::move(fn);
  return {};
}

void Logind::UnwatchSleep() {
  // sd_bus_slot_unref returns null, so this both drops the match and clears match_.
  if (match_ != nullptr) match_ = sd_bus_slot_unref(match_);
  sleep_ = nullptr;
}

int Logind::Fd() const { return sd_bus_get_fd(bus_); }

short Logind::Events() const {
  const int e = sd_bus_get_events(bus_);
  return e < 0 ? 0 : static_cast<short>(e);
}

int Logind::TimeoutMillis() const {
  std::uint64_t until = 0;
  // The bus reports an absolute CLOCK_MONOTONIC deadline in microseconds; UINT64_MAX means there
  // is none.
  if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUsec =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (until <= nowUsec) return 0;
  // Rounds up so poll does not return just before the deadline: 1500 µs remaining gives 2 ms.
  const std::uint64_t ms = (until - nowUsec + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool Logind::Process() {
  for (;;) {
    // Positive means something was handled, 0 means nothing is left, and negative means the
    // connection broke. Looping until 0 drains everything that arrived.
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    if (r == 0) return true;
  }
}

}  // namespace quillon::capture::platform

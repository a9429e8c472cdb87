#pragma once
// Wall-clock time, the monotonic clock and the clock seam every program shares. Time stamps in state
// files use one fixed form (UTC, six fractional digits, "+00:00"); tests drive time through
// ManualClock (or a clock of their own) instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"

namespace quillon::store {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A one-shot signal raised by a clock after a duration.
class Timer {
 public:
  bool Fired() const;
  // Blocks until the timer fires (true) or `ctx` ends (false).
  bool Wait(const Context& ctx) const;
  // Runs `fn` once when the timer fires (at once, on this thread, if it already has). Lets a loop
  // that also waits for other events wake its own condition variable.
  void OnFire(std::function<void()> fn);
  // Raised by the clock that made it; raising twice is harmless.
  void Fire();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // A timer that fires once after `d` (at once for d <= 0).
  virtual std::shared_ptr<Timer> After(Duration d) = 0;
  virtual Time Now() = 0;
  // A reading of the monotonic clock, which does not advance while the computer sleeps: for
  // instants and deadlines that a change of the wall clock must not move.
  virtual Duration Monotonic() = 0;
  // A timer that fires once the monotonic reading reaches `deadline`. A clock whose time can move
  // between reading it and setting a timer (one a test moves by hand) places it exactly.
  virtual std::shared_ptr<Timer> AtMonotonic(Duration deadline) { return After(deadline - Monotonic()); }
};

// The wall clock; timers run on one shared background thread.
class RealClock final : public Clock {
 public:
  std::shared_ptr<Timer> After(Duration d) override;
  Time Now() override;
  // steady_clock (CLOCK_MONOTONIC on Linux, which stops during suspend).
  Duration Monotonic() override;
};

// A clock that moves only when told to; timers fire as Set or Advance pass their time. Its monotonic
// reading is its time since the epoch.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start) : now_(start) {}
  std::shared_ptr<Timer> After(Duration d) override;
  std::shared_ptr<Timer> AtMonotonic(Duration deadline) override;
  Time Now() override;
  Duration Monotonic() override;
  void Set(Time t);
  void Advance(Duration d);
  // Timers made and not yet fired.
  std::size_t Pending();

 private:
  std::mutex mu_;
  Time now_;
  std::multimap<Time, std::shared_ptr<Timer>> timers_;
};

// "2006-01-02T15:04:05.000000+00:00": UTC, microseconds truncated.
std::string FormatTime(Time t);
// `t` in whole seconds (fractions dropped) through a strftime layout, in UTC or in local time.
std::string FormatSeconds(Time t, const char* layout, bool utc);
// Accepts FormatTime's form and RFC 3339 with optional fractional seconds (up to nine digits) and
// "Z" or a numeric offset.
Result<Time> ParseTime(std::string_view s);

}  // namespace quillon::store

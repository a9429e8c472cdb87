/*
 * Implements one-shot timers, the real and manual clocks, and the formatting and parsing of the
 * time stamps used in state files. A Timer keeps a fired flag, a condition variable and pending
 * callbacks under one mutex; the clock that creates it later calls Fire. RealClock passes future
 * timers to a single detached background thread, which holds them by weak reference in a
 * time-ordered queue, so a dropped timer is simply skipped. ManualClock holds strong references in
 * its own queue and fires them from Set. FormatTime and ParseTime convert by hand through seconds
 * since the epoch and a civil-date day count.
 */
#include "core/store/clock.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <thread>

#include "common/thread/thread.h"

namespace quillon::store {

bool Timer::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool Timer::Wait(const Context& ctx) const {
  // The context's callback wakes us on cancellation; its deadline is honoured by the timed wait.
  auto reg = ctx.OnCancel([this] {
    // The callback takes mu_ before it notifies, so the wake-up cannot fall between the loop's
    // checks and its wait and be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (fired_) return true;
    if (ctx.Done()) return false;
    if (const auto dl = ctx.Deadline()) {
      const auto now = quillon::Clock::now();
      // Once the deadline has passed, the result is whether the timer fired. Early or spurious
      // wake-ups just go back to the checks.
      if (now >= *dl) return fired_;
      cv_.wait_for(lk, *dl - now);
    } else {
      cv_.wait(lk);
    }
  }
}

// When the timer has already fired, fn runs outside the lock, so it may call back into this timer
// without deadlock.
void Timer::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// Callbacks are swapped out under the lock and run after it is released, so each one runs at most
// once and may use the timer itself. A second Fire returns at the fired_ check.
void Timer::Fire() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    cbs.swap(callbacks_);
    cv_.notify_all();
  }
  for (auto& fn : cbs) fn();
}

namespace {

// One thread serves every timer of the real clock. It is started on first use and lives for the
// rest of the process; timers are kept only as long as their owners keep them.
class TimerThread {
 public:
  // The object is allocated and never deleted, so it is never destroyed while the detached thread
  // still uses it.
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();
    return *t;
  }

  void Add(quillon::Clock::time_point at, const std::shared_ptr<Timer>& t) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      // The worker is started under mu_ on the first Add, so only one worker is ever started.
      NamedThread("store-timer", [this] { Run(); }).detach();
    }
    queue_.emplace(at, t);
    // A timer dropped before its time leaves its entry until then; a caller that makes and drops
    // many long timers (a loop waiting for events) would otherwise grow the queue without bound.
    if (queue_.size() >= prune_at_) {
      std::erase_if(queue_, [](const auto& entry) { return entry.second.expired(); });
      // The next prune comes once the queue has doubled from what survived, with a floor of 64.
      // For example, 40 live entries move the threshold to 80, which keeps pruning cheap on
      // average per Add.
      prune_at_ = std::max<std::size_t>(kPruneFloor, 2 * queue_.size());
    }
    // This wakes Run, so a new timer earlier than the one it is sleeping for is noticed.
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // The multimap keeps the earliest entry at the front. wait_until can return early on an Add
      // or spuriously, and the loop then looks at the front again.
      const auto at = queue_.begin()->first;
      if (quillon::Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::weak_ptr<Timer> w = queue_.begin()->second;
      queue_.erase(queue_.begin());
      // The lock is released before Fire, so callbacks can call After and re-enter Add without
      // deadlock. A timer whose owner dropped it no longer locks and is skipped.
      lk.unlock();
      if (auto t = w.lock()) t->Fire();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  static constexpr std::size_t kPruneFloor = 64;
  bool started_ = false;
  std::multimap<quillon::Clock::time_point, std::weak_ptr<Timer>> queue_;
  std::size_t prune_at_ = kPruneFloor;
};

}  // namespace

// A non-positive duration fires before returning and never touches the timer thread.
std::shared_ptr<Timer> RealClock::After(Duration d) {
  auto t = std::make_shared<Timer>();
  if (d <= Duration::zero()) {
    t->Fire();
    return t;
  }
  // Waits run on the monotonic clock so that a change of the wall clock does not stretch them.
  TimerThread::Get().Add(quillon::Clock::now() + d, t);
  return t;
}

Time RealClock::Now() { return std::chrono::system_clock::now(); }

Duration RealClock::Monotonic() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

// A timer due now is fired after mu_ is released, because Fire runs callbacks that may call back
// into this clock.
std::shared_ptr<Timer> ManualClock::After(Duration d) {
  auto t = std::make_shared<Timer>();
  {
    std::lock_guard lk(mu_);
    if (d > Duration::zero()) {
      timers_.emplace(now_ + std::chrono::duration_cast<Time::duration>(d), t);
      return t;
    }
  }
  t->Fire();
  return t;
}

std::shared_ptr<Timer> ManualClock::AtMonotonic(Duration deadline) {
  auto t = std::make_shared<Timer>();
  {
    std::lock_guard lk(mu_);
    // The monotonic reading equals the time since the epoch, so the deadline maps directly onto
    // now_'s time line. A deadline at or before now_ fires at once.
    const Time at(std::chrono::duration_cast<Time::duration>(deadline));
    if (at > now_) {
      timers_.emplace(at, t);
      return t;
    }
  }
  t->Fire();
  return t;
}

Time ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

Duration ManualClock::Monotonic() { return std::chrono::duration_cast<Duration>(Now().time_since_epoch()); }

// Every timer due at or before t is taken in time order under the lock and fired after the lock is
// released, so callbacks can make new timers. Moving time backwards fires nothing.
void ManualClock::Set(Time t) {
  std::vector<std::shared_ptr<Timer>> due;
  {
    std::lock_guard lk(mu_);
    now_ = t;
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }
  for (auto& timer : due) timer->Fire();
}

void ManualClock::Advance(Duration d) { Set(Now() + std::chrono::duration_cast<Time::duration>(d)); }

std::size_t ManualClock::Pending() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so each year starts in March and a
  // leap day falls at its end.
  y -= m <= 2;
  // Subtracting 399 before dividing makes the division floor for negative years, so an era always
  // spans 146097 days. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080. 4
  // × 146097 + 135080 = 719468, which the last line subtracts to give day 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Returns false without setting out when the text is too short or holds a non-digit.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// floor keeps an instant before the epoch in its own second rather than rounding toward zero.
// strftime returns 0 when the result does not fit in 64 bytes, which gives an empty string.
std::string FormatSeconds(Time t, const char* layout, bool utc) {
  const std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string FormatTime(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  // Integer division truncates toward zero, so an instant before the epoch leaves a negative
  // remainder. Borrowing one second keeps the fraction in [0, 1e9). Example: -1us gives secs 0 and
  // frac -1000, which become secs -1 and frac 999999000, printed as .999999.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac / 1000));
  return buf;
}

Result<Time> ParseTime(std::string_view s) {
  const auto bad = [&] { return Fail(Error("store: cannot parse time " + std::string(s))); };
  int year, mon, day, hour, min, sec;
  // The size check of 19 runs after the first Digits and before any separator is indexed. Each
  // Digits call checks its own field's length.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, min) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return bad();
  // February 29 is accepted only in years that LeapYear accepts.
  if (day > kMonthDays[mon - 1] + (mon == 2 && LeapYear(year) ? 1 : 0)) return bad();
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    // Each digit divides scale by 10, so the n-th digit is weighted 10^(9-n) nanoseconds: ".5"
    // gives 500000000. A tenth digit is refused, and so is a dot with no digits.
    std::int64_t scale = kNanosPerSecond;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n == 9) return bad();
      scale /= 10;
      nanos += (s[i] - '0') * scale;
      ++i;
      ++n;
    }
    if (n == 0) return bad();
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Only the +HH:MM form is accepted, so "+0100" fails at the colon check.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // A positive offset means local time is ahead of UTC, so it is subtracted: 10:15:02 at +01:00
    // becomes 09:15:02 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  const std::int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      min * 60 + sec - offset;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

}  // namespace quillon::store

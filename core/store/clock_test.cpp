/*
 * Tests that time stamps format and parse in round trips, that ManualClock timers fire as time is
 * moved by hand, and that RealClock timers on the shared background thread fire or end their waits
 * through cancellation or a deadline.
 */
#include "core/store/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace quillon::store {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, FormatIsUTCWithMicroseconds) {
  // The 999ns tail checks truncation: only the microseconds, 120000, are printed.
  const Time t = std::chrono::system_clock::from_time_t(1'772'356'502) + 120'000'999ns;
  EXPECT_EQ(FormatTime(t), "2026-03-01T09:15:02.120000+00:00");
  // One microsecond before the epoch exercises the borrow that FormatTime applies to a negative
  // remainder.
  EXPECT_EQ(FormatTime(std::chrono::system_clock::from_time_t(0) - 1us), "1969-12-31T23:59:59.999999+00:00");
}

TEST(TimeTest, ParseAcceptsOwnFormAndRFC3339) {
  const Time base = std::chrono::system_clock::from_time_t(1'772'356'502);
  const struct {
    const char* in;
    Time want;
  } good[] = {
      {"2026-03-01T09:15:02.120000+00:00", base + 120ms},
      {"2026-03-01T09:15:02Z", base},
      {"2026-03-01T09:15:02.123456789Z", base + 123456789ns},
      {"2026-03-01T10:15:02.5+01:00", base + 500ms},
      {"2026-03-01T04:45:02-04:30", base},
      {"2024-02-29T00:00:00Z", std::chrono::system_clock::from_time_t(1'709'164'800)},
  };
  for (const auto& c : good) {
    auto r = ParseTime(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
    // Formatting drops digits below the microsecond, so a round trip must equal the parsed time
    // floored to microseconds.
    EXPECT_EQ(*ParseTime(FormatTime(*r)), std::chrono::floor<std::chrono::microseconds>(*r)) << c.in;
  }
  for (const char* bad :
       {"", "2026-03-01", "2026-03-01T09:15:02", "2026-03-01 09:15:02Z", "2026-13-01T09:15:02Z",
        "2025-02-29T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T09:15:02.Z",
        "2026-03-01T09:15:02.1234567890Z", "2026-03-01T09:15:02+0100", "2026-03-01T09:15:02Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(ClockTest, ManualTimersFireWhenTimePasses) {
  ManualClock clock(std::chrono::system_clock::from_time_t(1000));
  auto a = clock.After(30s);
  auto b = clock.After(120s);
  // A zero duration fires before After returns and adds nothing to Pending.
  EXPECT_TRUE(clock.After(0s)->Fired());
  int called = 0;
  b->OnFire([&] { ++called; });
  clock.Advance(29s);
  EXPECT_FALSE(a->Fired());
  clock.Advance(1s);
  EXPECT_TRUE(a->Fired());
  EXPECT_FALSE(b->Fired());
  // Only b is still queued; a left the queue when it fired.
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(90s);
  EXPECT_TRUE(b->Fired());
  EXPECT_EQ(called, 1);
  b->OnFire([&] { ++called; });  // after firing: runs at once
  EXPECT_EQ(called, 2);
  EXPECT_TRUE(b->Wait(Context::Background()));
  EXPECT_EQ(clock.Now(), std::chrono::system_clock::from_time_t(1120));
  // Its monotonic reading moves with it, and only with it.
  EXPECT_EQ(clock.Monotonic(), 1120s);
}

TEST(ClockTest, RealTimersKeptFireAmongManyDropped) {
  RealClock clock;
  std::vector<std::shared_ptr<Timer>> kept;
  // A thousand dropped one-hour timers pass the prune threshold several times between the ten kept
  // short timers. Each kept timer must still fire, which shows that pruning removes only expired
  // entries.
  for (int i = 0; i < 1000; ++i) {
    (void)clock.After(1h);  // dropped at once, its entry cleared later
    if (i % 100 == 0) kept.push_back(clock.After(std::chrono::milliseconds(5 + i / 100)));
  }
  for (const auto& t : kept) EXPECT_TRUE(t->Wait(Context::Background()));
}

TEST(ClockTest, RealTimerWaitEndsByFiringOrByCancellation) {
  RealClock clock;
  const Duration before = clock.Monotonic();
  auto t = clock.After(5ms);
  EXPECT_TRUE(t->Wait(Context::Background()));
  // Timers run on the monotonic clock.
  EXPECT_GE(clock.Monotonic() - before, 5ms);

  auto never = clock.After(1h);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling from another thread relies on the OnCancel callback to wake the blocked wait.
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(never->Wait(ctx));
  canceller.join();
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 5ms);
  // With no cancel call, the 5ms deadline alone ends the wait through the timed wait.
  EXPECT_FALSE(never->Wait(dctx));
  dcancel();
  EXPECT_FALSE(never->Fired());
}

}  // namespace
}  // namespace quillon::store

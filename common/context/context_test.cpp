/*
 * Tests that cancelling a parent reaches a child and its callback exactly once, that late
 * registrations run at once, and that deadlines end waits. It also checks that a destroyed
 * registration never fires and that a child inherits an already passed deadline.
 */
#include "common/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/thread/thread.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent.ctx);
  std::atomic<int> calls{0};
  auto reg = child.ctx.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.ctx.Done());
  EXPECT_FALSE(child.ctx.WaitFor(1ms));
  // Cancelling from another thread makes Wait depend on Cancel's condition-variable notification.
  std::thread t = NamedThread("canceler", [&] { parent.cancel(); });
  child.ctx.Wait();
  t.join();
  EXPECT_TRUE(child.ctx.Done());
  ASSERT_TRUE(child.ctx.Err());
  EXPECT_TRUE(Is(*child.ctx.Err(), ErrCanceled));
  // The repeated cancels of parent and child leave the count at 1, since Cancel returns early once
  // the flag is set.
  parent.cancel();
  child.cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a cancelled context runs at once.
  auto late = child.ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineAndUnregister) {
  auto d = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<int> calls{0};
  {
    // The handle dies at the end of this block, erasing the callback before any cancellation.
    auto reg = d.ctx.OnCancel([&] { ++calls; });
  }
  auto t0 = Clock::now();
  EXPECT_TRUE(d.ctx.WaitFor(5s));
  // The bound is loose on purpose: it only shows that WaitFor woke near the 20ms deadline, not
  // after 5s.
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_TRUE(d.ctx.Err());
  EXPECT_TRUE(Is(*d.ctx.Err(), ErrDeadlineExceeded));
  d.cancel();
  EXPECT_EQ(calls.load(), 0);  // unregistered before the cancel
  // A child never outlives its parent's deadline.
  auto c = Context::WithTimeout(d.ctx, 1h);
  EXPECT_TRUE(c.ctx.Done());
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace quillon

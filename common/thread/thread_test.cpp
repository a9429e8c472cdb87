#include "common/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace quillon {
namespace {

// Every index is handed out exactly once, whether there are more threads than items or fewer,
// and the call returns only after the last item is done.
TEST(ParallelForTest, EachIndexOnceOnAtMostTheThreadsAsked) {
  struct row {
    std::size_t n, threads;
  };
  for (const row r : {row{0, 4}, row{1, 8}, row{1000, 4}, row{50, 0}, row{3, 1}}) {
    std::vector<std::atomic<int>> calls(r.n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    ParallelFor("test", r.n, r.threads, [&](std::size_t i) {
      calls[i].fetch_add(1);
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < r.n; ++i) EXPECT_EQ(calls[i].load(), 1) << r.n << " items, index " << i;
    EXPECT_LE(threads.size(), std::max<std::size_t>(r.threads, 1)) << r.n << " items";
  }
}

// A throw on any thread reaches the caller once the other threads are done; on one thread no
// index after the failing one is started.
TEST(ParallelForTest, AThrowReachesTheCallerAndStopsTheRest) {
  for (const std::size_t threads : {1, 4}) {
    std::atomic<int> calls{0};
    EXPECT_THROW(ParallelFor("test", 10000, threads,
                             [&](std::size_t i) {
                               ++calls;
                               if (i == 10) throw std::runtime_error("ten");
                             }),
                 std::runtime_error)
        << threads << " threads";
    if (threads == 1) {
      EXPECT_EQ(calls.load(), 11);
    }
  }
}

}  // namespace
}  // namespace quillon

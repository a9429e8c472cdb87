/*
 * Runs the platform's queued work on real threads. ThreadQueue keeps work in a time-ordered
 * multimap guarded by one mutex, starts its thread on the first schedule, and its loop runs each
 * due item with the lock released, re-queuing repeating timers. sync blocks on a condition of its
 * own until its item has run. CallbackGate counts calls in progress so that close can wait them
 * out, and ProcessArguments splits /proc/self/cmdline at its NUL bytes.
 */
#include "capturelib/platform/dispatch.h"

#include <atomic>
#include <fstream>
#include <iterator>

#include "common/thread/thread.h"

namespace quillon::capturelib::platform {

// Shared between the queue and the caller's handle; cancelled is atomic because cancel may come
// from any thread while the loop reads it.
struct ThreadQueue::Item final : WorkItem {
  std::function<void()> fn;
  std::chrono::nanoseconds interval{0};  // 0: runs once
  std::atomic<bool> cancelled{false};
  void cancel() override { cancelled = true; }
};

ThreadQueue::ThreadQueue(std::string threadName) : name_(std::move(threadName)) {}

ThreadQueue::~ThreadQueue() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    // Destroyed from within its own work: a thread cannot join itself, so it is detached instead.
    if (std::this_thread::get_id() == id_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void ThreadQueue::schedule(Clock::time_point at, std::shared_ptr<Item> item) {
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    items_.emplace(at, std::move(item));
    // The thread starts under mu_, so two first schedules cannot both start one, and isCurrent
    // reads id_ under the same lock.
    if (!thread_.joinable()) {
      thread_ = NamedThread(name_, [this] { loop(); });
      id_ = thread_.get_id();
    }
  }
  cv_.notify_all();
}

void ThreadQueue::async(std::function<void()> fn) {
  auto item = std::make_shared<Item>();
  item->fn = std::move(fn);
  // min() sorts before every deadline, so plain async work runs ahead of due timers; equal keys
  // keep insertion order, so async calls run in the order made.
  schedule(Clock::time_point::min(), std::move(item));
}

namespace {
std::chrono::nanoseconds ToDuration(double seconds) {
  // Negative values, zero and NaN all fail this test and mean "as soon as possible".
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}
}  // namespace

std::shared_ptr<WorkItem> ThreadQueue::asyncAfter(double seconds, std::function<void()> fn) {
  auto item = std::make_shared<Item>();
  item->fn = std::move(fn);
  schedule(Clock::now() + ToDuration(seconds), item);
  return item;
}

std::shared_ptr<WorkItem> ThreadQueue::timer(double first, double interval, std::function<void()> fn) {
  auto item = std::make_shared<Item>();
  item->fn = std::move(fn);
  // Floored at 1 ms: an interval of 0 or 0.0002 s becomes 1'000'000 ns, so a timer never repeats
  // back to back and always counts as repeating in loop.
  item->interval = std::max(ToDuration(interval), std::chrono::nanoseconds(1'000'000));
  schedule(Clock::now() + ToDuration(first), item);
  return item;
}

void ThreadQueue::sync(std::function<void()> fn) {
  // On the queue's own thread, waiting would block the very loop that has to run fn.
  if (isCurrent()) {
    fn();
    return;
  }
  // The lambda captures these by reference; the wait below keeps this frame alive until the lambda
  // has signalled.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    fn();
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
}

bool ThreadQueue::isCurrent() {
  std::lock_guard lk(mu_);
  return thread_.joinable() && std::this_thread::get_id() == id_;
}

void ThreadQueue::loop() {
  std::unique_lock lk(mu_);
  while (!quit_) {
    if (items_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = items_.begin();
    if (it->first > Clock::now()) {
      cv_.wait_until(lk, it->first);
      continue;
    }
    const Clock::time_point due = it->first;
    std::shared_ptr<Item> item = std::move(it->second);
    items_.erase(it);
    // A cancelled item is dropped unrun, and a cancelled timer is never re-queued.
    if (item->cancelled) continue;
    // Released so that fn can schedule more work or call isCurrent without deadlocking.
    lk.unlock();
    item->fn();
    lk.lock();
    if (item->interval.count() > 0 && !item->cancelled && !quit_) {
      // The next deadline follows the previous one, so a late run does not shift later ones.
      Clock::time_point next = due + item->interval;
      // Due at 10.0 s with a 1 s interval: a run ending at 10.3 gives 11.0; one ending at 11.5
      // gives now, so missed runs are skipped, not fired in a burst.
      if (next < Clock::now()) next = Clock::now();
      items_.emplace(next, std::move(item));
    }
  }
}

void RunOnTaskThread(std::function<void()> body) { NamedThread("capture-task", std::move(body)).join(); }

namespace {
class MutexLock final : public Lock {
 public:
  void lock() override { mu_.lock(); }
  void unlock() override { mu_.unlock(); }

 private:
  std::mutex mu_;
};
}  // namespace

std::unique_ptr<Lock> MakeMutexLock() { return std::make_unique<MutexLock>(); }

void CallbackGate::run() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    ++running_;
    // Remembered so that a close made from inside this call does not wait on itself.
    runner_ = std::this_thread::get_id();
  }
  fn_();
  {
    std::lock_guard lk(mu_);
    --running_;
  }
  cv_.notify_all();
}

void CallbackGate::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  // From inside the running call, close returns at once and only later calls are stopped.
  if (running_ > 0 && runner_ == std::this_thread::get_id()) return;
  cv_.wait(lk, [&] { return running_ == 0; });
}

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // A final argument without a trailing NUL is still taken; an unreadable file gives no
    // arguments.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace quillon::capturelib::platform

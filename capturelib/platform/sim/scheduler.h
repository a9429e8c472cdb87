#pragma once
// The clock and the threads of the simulated platform.
//
// With the virtual clock, time stands still while anything runs and jumps to the next scheduled
// event once everything the simulation started is idle: the main queue is empty and every worker,
// global-queue item and task has finished or waits for something only a later event brings (a
// stream start that completes later, the library lock). Each of those waits goes through
// Scheduler::block, which is how the scheduler knows that the thread waits rather than works. A
// test moves the horizon up to which time may run (advanceTo); an hour of recording then takes as
// long as the library needs to write it, and what happens at each instant does not depend on how
// fast the machine is. With the real clock, events happen when the monotonic clock reaches them.
//
// The driver thread is the main queue: it runs main-queue items and timeline events in order.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturelib/platform/platform.h"

namespace quillon::capturelib::platform::sim {

using Nanos = std::int64_t;
inline constexpr Nanos kSecond = 1'000'000'000;
Nanos ToNanos(double seconds);

class Scheduler;

// Something one thread waits for and another grants; see Scheduler::block.
class Wait {
 public:
  bool granted() const { return granted_; }

 private:
  friend class Scheduler;
  bool granted_ = false;
  bool blocked_ = false;
  bool counted_ = false;
};

// A serial thread that runs work handed to it; work counts as running from hand-over to its end.
class Worker {
 public:
  Worker(Scheduler& s, std::string name);
  ~Worker();
  void hand(std::function<void()> fn);
  // Drops the work not yet started; returns how much was dropped.
  int dropPending();
  // Returns once everything handed over so far has run (at once on the worker's own thread).
  void drain();
  // Ends the thread; the scheduler does it for all its workers before it goes.
  void shutdown();

 private:
  void loop();
  Scheduler& s_;
  // Under the scheduler's mutex.
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool quit_ = false;
  bool shut_ = false;
  std::vector<std::shared_ptr<Wait>> idleWaits_;
  std::condition_variable cv_;
  std::thread thread_;
};

class Scheduler final : public MainQueue {
 public:
  // Virtual clock: time starts at 0 and the horizon is 0 until a test moves it.
  explicit Scheduler(bool virtualClock);
  ~Scheduler() override;

  bool virtualClock() const { return virtual_; }
  Nanos now();
  double seconds() { return static_cast<double>(now()) / kSecond; }

  // Timeline events run on the driver thread, in the order of their time, their priority (lower
  // first) and their scheduling.
  std::uint64_t at(Nanos when, std::function<void()> fn, int priority = 1);
  void cancel(std::uint64_t id);

  // MainQueue
  void async(std::function<void()> fn) override;
  std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> fn) override;
  void sync(std::function<void()> fn) override;
  bool isCurrent() override;
  std::shared_ptr<WorkItem> timer(double first, double interval, std::function<void()> fn) override;

  Queue& global() { return global_; }
  // A worker that lives as long as the scheduler, so that dropping its user from inside one of its
  // own callbacks is harmless.
  std::shared_ptr<Worker> makeWorker(const std::string& name);
  void runBlocking(std::function<void()> body);
  // The calling thread works for the library from here to leaveCall (see Platform::enterCall).
  void enterCall();
  void leaveCall();
  std::unique_ptr<Lock> makeLock();

  // Blocks the calling thread until w is granted. A counted thread (a worker, a task, the global
  // queue) stops counting as running while it waits; grant makes it count again before it wakes,
  // so time cannot slip in between.
  void block(Wait& w);
  void grant(Wait& w);
  // The same with the scheduler's mutex already held (lk owns it).
  void blockLocked(Wait& w, std::unique_lock<std::mutex>& lk);
  void grantLocked(Wait& w);

  // Test control (virtual clock): lets time run up to `t` and returns once it stands at `t` with
  // nothing left to do before it. Work still blocked (a hanging start) does not hold it up.
  void advanceTo(Nanos t);
  // Time may run up to `t` from now on; returns at once.
  void setHorizon(Nanos t);
  // Returns once nothing runs or is due at the current time.
  void settle();

  std::mutex& mutex() { return mu_; }
  // Counting of running work, for workers and tasks (mutex held).
  void beginWorkLocked() { ++busy_; }
  void endWorkLocked();
  bool stopping() const { return quit_; }
  void wakeAll();

 private:
  struct Key {
    Nanos when;
    int priority;
    std::uint64_t id;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  class GlobalQueue;
  void loop();
  bool idleLocked();

  const bool virtual_;
  std::chrono::steady_clock::time_point realStart_;
  std::mutex mu_;
  std::condition_variable cv_;      // wakes the driver
  std::condition_variable waitCv_;  // wakes blocked threads
  std::condition_variable idleCv_;  // wakes test control
  Nanos now_ = 0;
  Nanos horizon_ = 0;
  std::map<Key, std::function<void()>> timeline_;
  std::map<std::uint64_t, Key> eventKeys_;
  std::uint64_t nextId_ = 1;
  std::deque<std::function<void()>> ready_;
  int busy_ = 0;
  bool driverRunning_ = false;
  bool quit_ = false;
  std::thread::id driverId_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::unique_ptr<GlobalQueue> globalImpl_;
  Queue& global_;
  std::thread driver_;
};

// Marks the calling thread as one whose work the scheduler counts (workers, tasks).
void SetCounted(bool counted);
bool IsCounted();

}  // namespace quillon::capturelib::platform::sim

#pragma once
// Execution on real threads and the real monotonic clock, for the platforms users record with: a
// serial queue with delayed work and timers on a thread of its own (the main queue and the global
// queue), blocking tasks, the library lock, and gated callbacks that make a dropped subscription a
// barrier.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturelib/platform/platform.h"

namespace quillon::capturelib::platform {

class ThreadQueue final : public MainQueue {
 public:
  // The thread starts with the first piece of work and lives as long as the queue.
  explicit ThreadQueue(std::string threadName);
  ~ThreadQueue() override;

  void async(std::function<void()> fn) override;
  std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> fn) override;
  void sync(std::function<void()> fn) override;
  bool isCurrent() override;
  std::shared_ptr<WorkItem> timer(double first, double interval, std::function<void()> fn) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Item;
  void schedule(Clock::time_point at, std::shared_ptr<Item> item);
  void loop();

  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::shared_ptr<Item>> items_;
  std::thread thread_;
  std::thread::id id_;
  bool quit_ = false;
};

// Runs body on a thread named "capture-task" and waits for it.
void RunOnTaskThread(std::function<void()> body);

std::unique_ptr<Lock> MakeMutexLock();

// The shared state between a subscription and the callbacks it queued: once closed, queued calls
// do nothing, and close waits for a call in progress unless it is made from inside that call.
class CallbackGate {
 public:
  explicit CallbackGate(std::function<void()> fn) : fn_(std::move(fn)) {}
  void run();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> fn_;
  bool closed_ = false;
  int running_ = 0;
  std::thread::id runner_;
};

// A subscription that closes its gate when dropped; fire() queues one call on `queue`.
class GatedSubscription final : public Subscription {
 public:
  GatedSubscription(Queue& queue, std::function<void()> fn)
      : queue_(queue), gate_(std::make_shared<CallbackGate>(std::move(fn))) {}
  ~GatedSubscription() override { gate_->close(); }
  void fire() {
    queue_.async([g = gate_] { g->run(); });
  }
  std::shared_ptr<CallbackGate> gate() const { return gate_; }

 private:
  Queue& queue_;
  std::shared_ptr<CallbackGate> gate_;
};

// The process's argument list (/proc/self/cmdline); empty when it cannot be read.
std::vector<std::string> ProcessArguments();

}  // namespace quillon::capturelib::platform

// The main thread's queue, one for both desktops: work handed over from any thread, work due after
// a delay, and the exit request. A desktop drives it from its own loop (the GTK desktop from a GLib
// source, the headless one by waiting on it), so the queue that tests run is the one users run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/host/host.h"

namespace quillon::host {

class MainQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // `wake` runs (from any thread, under no lock of the queue) whenever work may have become due,
  // for a driver that waits on something other than this queue.
  explicit MainQueue(std::function<void()> wake = {});
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Makes the calling thread the main thread; false when the queue has been started before.
  bool start(RunEventHandler on_event);
  // Ends the loop: nothing more is taken, and what is still queued is released without running
  // (a caller waiting on it sees a broken promise).
  void end();

  // The Desktop operations of the same names.
  bool run_on_main(Task task);
  void after_delay_on_main(std::chrono::nanoseconds delay, Task task);
  bool on_main_thread() const;
  bool request_exit(int code);

  // Main thread. An exit request as the desktop makes it (without a code when the last window has
  // closed): the application's handler decides; true when let through, and the loop then ends.
  bool exit_request(std::optional<int> code);
  // Main thread. Hands a run event other than an exit request to the application.
  void notify(const RunEvent& event);
  // Ends the loop with this code without asking anyone (a failed start).
  void set_exit(int code);
  std::optional<int> exit_code() const;

  // Main thread. Runs the work due now and queued before this call, oldest first (timed work
  // first), stopping once an exit has been let through. True when anything ran.
  bool run_due();
  // When the driver must look again: now when work is due or the loop is to end, none when
  // nothing is queued.
  std::optional<Clock::time_point> next_due() const;
  // Blocks until work is due or the loop is to end.
  void wait() const;

 private:
  struct Timed {
    Clock::time_point due;
    std::uint64_t seq;
    Task task;
  };
  enum class State : std::uint8_t { NotStarted, Running, Ended };

  // Under mu_: the next task to run now, taken off its queue; empty when none is due.
  Task take_due(Clock::time_point now);
  std::optional<Clock::time_point> next_due_locked() const;
  void wake();

  std::function<void()> wake_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::vector<Timed> timed_;
  std::uint64_t timed_seq_ = 0;
  State state_ = State::NotStarted;
  std::thread::id main_id_;
  std::optional<int> exit_code_;
  RunEventHandler on_event_;
};

}  // namespace quillon::host

#include "shell/host/main_queue.h"

#include <algorithm>
#include <utility>

namespace quillon::host {

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

MainQueue::~MainQueue() = default;

void MainQueue::wake() {
  cv_.notify_all();
  if (wake_) wake_();
}

bool MainQueue::start(RunEventHandler on_event) {
  std::lock_guard lock(mu_);
  if (state_ != State::NotStarted) return false;
  state_ = State::Running;
  main_id_ = std::this_thread::get_id();
  on_event_ = std::move(on_event);
  return true;
}

void MainQueue::end() {
  std::deque<Task> dropped;
  std::vector<Timed> dropped_timed;
  {
    std::lock_guard lock(mu_);
    state_ = State::Ended;
    dropped.swap(tasks_);
    dropped_timed.swap(timed_);
  }
  // Released here, outside the lock: what they hold may queue or ask in turn.
  dropped.clear();
  dropped_timed.clear();
}

bool MainQueue::run_on_main(Task task) {
  if (on_main_thread()) {
    task();
    return true;
  }
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Ended) return false;
    tasks_.push_back(std::move(task));
  }
  wake();
  return true;
}

void MainQueue::after_delay_on_main(std::chrono::nanoseconds delay, Task task) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Ended) return;
    if (delay <= std::chrono::nanoseconds::zero()) {
      tasks_.push_back(std::move(task));
    } else {
      timed_.push_back({Clock::now() + delay, timed_seq_++, std::move(task)});
    }
  }
  wake();
}

bool MainQueue::on_main_thread() const {
  std::lock_guard lock(mu_);
  return state_ == State::Running && std::this_thread::get_id() == main_id_;
}

bool MainQueue::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Running) return false;
    tasks_.push_back([this, code] { (void)exit_request(code); });
  }
  wake();
  return true;
}

bool MainQueue::exit_request(std::optional<int> code) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_event_;
  }
  if (handler && !handler(run_event::ExitRequested{code})) return false;
  set_exit(code.value_or(0));
  return true;
}

void MainQueue::notify(const RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_event_;
  }
  if (handler) handler(event);
}

void MainQueue::set_exit(int code) {
  {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  wake();
}

std::optional<int> MainQueue::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

Task MainQueue::take_due(Clock::time_point now) {
  auto due = std::min_element(timed_.begin(), timed_.end(), [](const Timed& a, const Timed& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  Task task;
  if (due != timed_.end() && due->due <= now) {
    task = std::move(due->task);
    timed_.erase(due);
  } else if (!tasks_.empty()) {
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  return task;
}

bool MainQueue::run_due() {
  std::unique_lock lock(mu_);
  // Only what is there now: work that queues more work must not keep the loop from its events.
  const auto now = Clock::now();
  std::size_t left =
      tasks_.size() + static_cast<std::size_t>(std::count_if(timed_.begin(), timed_.end(),
                                                             [&](const Timed& t) { return t.due <= now; }));
  bool ran = false;
  while (left > 0 && !exit_code_) {
    --left;
    Task task = take_due(Clock::now());
    if (!task) continue;
    lock.unlock();
    task();
    task = nullptr;
    ran = true;
    lock.lock();
  }
  return ran;
}

std::optional<MainQueue::Clock::time_point> MainQueue::next_due_locked() const {
  if (exit_code_ || !tasks_.empty()) return Clock::time_point::min();
  std::optional<Clock::time_point> next;
  for (const Timed& t : timed_) {
    if (!next || t.due < *next) next = t.due;
  }
  return next;
}

std::optional<MainQueue::Clock::time_point> MainQueue::next_due() const {
  std::lock_guard lock(mu_);
  return next_due_locked();
}

void MainQueue::wait() const {
  std::unique_lock lock(mu_);
  for (;;) {
    // A copy: the wait lets go of the lock, and work queued meanwhile may move the timed list.
    const auto next = next_due_locked();
    if (next && *next <= Clock::now()) return;
    if (next) {
      cv_.wait_until(lock, *next);
    } else {
      cv_.wait(lock);
    }
  }
}

}  // namespace quillon::host

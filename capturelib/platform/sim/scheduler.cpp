/*
 * Runs the simulated platform's clock and threads. One driver thread runs main-queue items and
 * timeline events, and shares a single mutex with every Worker, SimLock and Wait. `busy_` counts
 * running work: workers, tasks, global-queue items and library calls. `blockLocked` takes a
 * waiting thread out of that count, and `grantLocked` puts it back before the thread wakes. With
 * the virtual clock the driver moves `now_` only when nothing is ready and `busy_` is zero,
 * jumping to the next event or to the horizon. `advanceTo` waits on `idleCv_` for that idle state.
 */
#include "capturelib/platform/sim/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/thread/thread.h"

namespace quillon::capturelib::platform::sim {

namespace {
// Per-thread flag read by blockLocked; a thread that never sets it blocks without touching busy_,
// so its waits cannot let virtual time move.
thread_local bool tCounted = false;
}  // namespace

void SetCounted(bool counted) { tCounted = counted; }
bool IsCounted() { return tCounted; }

// Zero, negative and NaN all fail the `> 0` test and give 0. Values above 1e9 seconds are clamped
// to a quarter of the maximum, leaving headroom for callers that add the result to now() or to a
// previous deadline. Example: 1.5 s gives llround(1.5e9) = 1500000000 ns.
Nanos ToNanos(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds > 1e9) return std::numeric_limits<Nanos>::max() / 4;
  return static_cast<Nanos>(std::llround(seconds * 1e9));
}

// ---- Worker ----

Worker::Worker(Scheduler& s, std::string name) : s_(s) {
  // thread_ is assigned in the body, so loop() starts only after every other member exists.
  thread_ = NamedThread(name, [this] { loop(); });
}

Worker::~Worker() { shutdown(); }

// A second call returns early through shut_. Pending items are dropped, and each one returns the
// busy unit that hand() took for it; otherwise busy_ would stay above zero and the virtual clock
// would never move again.
void Worker::shutdown() {
  {
    std::lock_guard lk(s_.mutex());
    if (shut_) return;
    shut_ = true;
    quit_ = true;
    if (int n = static_cast<int>(queue_.size())) {
      queue_.clear();
      for (int i = 0; i < n; ++i) s_.endWorkLocked();
    }
  }
  cv_.notify_all();
  // The join happens outside the mutex because loop has to reacquire it to see quit_ and return.
  if (thread_.joinable()) thread_.join();
}

// Once the worker or the scheduler is quitting, the work is dropped and not counted. Otherwise it
// counts as busy from the hand-over, so the driver cannot advance time before the worker picks it
// up.
void Worker::hand(std::function<void()> fn) {
  {
    std::lock_guard lk(s_.mutex());
    if (quit_ || s_.stopping()) return;
    queue_.push_back(std::move(fn));
    s_.beginWorkLocked();
  }
  cv_.notify_one();
}

// Only unstarted items are removed. An item that is running keeps its busy unit and its drain
// waiters, and loop releases both when the item ends; when nothing runs, the queue is now empty,
// so the waiters are released here.
int Worker::dropPending() {
  std::lock_guard lk(s_.mutex());
  const int n = static_cast<int>(queue_.size());
  queue_.clear();
  if (!running_) {
    for (auto& w : idleWaits_) s_.grantLocked(*w);
    idleWaits_.clear();
  }
  for (int i = 0; i < n; ++i) s_.endWorkLocked();
  return n;
}

void Worker::drain() {
  // On the worker's own thread, waiting for the queue to empty would wait for itself forever, so
  // it returns at once.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  std::unique_lock lk(s_.mutex());
  if (!running_ && queue_.empty()) return;
  auto w = std::make_shared<Wait>();
  idleWaits_.push_back(w);
  // The Wait is granted by loop or dropPending once the queue is empty with nothing running; a
  // counted caller gives up its busy unit meanwhile.
  s_.blockLocked(*w, lk);
}

// Holds the scheduler mutex except while an item runs. Woken with an empty queue (quit or
// scheduler stopping), it releases its drain waiters and ends the thread.
void Worker::loop() {
  std::unique_lock lk(s_.mutex());
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || s_.stopping() || !queue_.empty(); });
    if (queue_.empty()) {
      for (auto& w : idleWaits_) s_.grantLocked(*w);
      idleWaits_.clear();
      return;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking so that drain and dropPending see the item as in progress and keep its
    // waiters.
    running_ = true;
    lk.unlock();
    // Marks this thread as counted, so a block inside fn hands back the busy unit that hand() took
    // for this item.
    SetCounted(true);
    fn();
    SetCounted(false);
    // Captures are destroyed before relocking, because destructors such as Worker::~Worker lock
    // the scheduler mutex.
    fn = nullptr;
    lk.lock();
    running_ = false;
    if (queue_.empty()) {
      for (auto& w : idleWaits_) s_.grantLocked(*w);
      idleWaits_.clear();
    }
    // Runs after the grants above: grantLocked adds a busy unit for each counted waiter first, so
    // busy_ does not touch zero in between and the driver cannot jump time in that gap.
    s_.endWorkLocked();
  }
}

// ---- Scheduler ----

namespace {

// Cancel sets the flag first, so a closure that already fired still skips fn. eventId is written
// after `at` returns; a cancel that comes before then finds 0 and relies on the flag alone.
class SimWorkItem final : public WorkItem {
 public:
  explicit SimWorkItem(Scheduler& s) : s_(s) {}
  void cancel() override {
    cancelled = true;
    std::uint64_t id;
    {
      std::lock_guard lk(mu);
      id = eventId;
    }
    if (id != 0) s_.cancel(id);
  }
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::uint64_t eventId = 0;

 private:
  Scheduler& s_;
};

// A FIFO lock built on Wait, so a counted thread waiting for it does not hold back the virtual
// clock. unlock passes ownership straight to the first waiter and leaves held_ true, so no other
// thread can take the lock between the grant and the waiter waking.
class SimLock final : public Lock {
 public:
  explicit SimLock(Scheduler& s) : s_(s) {}
  void lock() override {
    std::unique_lock lk(s_.mutex());
    if (!held_) {
      held_ = true;
      return;
    }
    auto w = std::make_shared<Wait>();
    waiters_.push_back(w);
    // Ownership passes with the grant.
    s_.blockLocked(*w, lk);
  }
  void unlock() override {
    std::lock_guard lk(s_.mutex());
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    s_.grantLocked(*w);
  }

 private:
  Scheduler& s_;
  bool held_ = false;
  std::deque<std::shared_ptr<Wait>> waiters_;
};

}  // namespace

// Runs global-queue work serially on one dedicated Worker. In asyncAfter the timeline event, on
// the driver, only hands the closure on; cancellation is checked both there and again on the
// worker, because cancel may arrive after the hand-over.
class Scheduler::GlobalQueue final : public Queue {
 public:
  explicit GlobalQueue(Scheduler& s) : s_(s), worker_(s, "sim-global") {}
  void async(std::function<void()> fn) override { worker_.hand(std::move(fn)); }
  std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> fn) override {
    auto item = std::make_shared<SimWorkItem>(s_);
    auto run = std::make_shared<std::function<void()>>(std::move(fn));
    const std::uint64_t id = s_.at(s_.now() + ToNanos(seconds), [this, item, run] {
      if (item->cancelled) return;
      worker_.hand([item, run] {
        if (!item->cancelled) (*run)();
      });
    });
    std::lock_guard lk(item->mu);
    item->eventId = id;
    return item;
  }

 private:
  Scheduler& s_;
  Worker worker_;
};

// The global queue's worker is built before the driver thread starts. The driver's id is stored
// under mu_ after the thread is launched.
Scheduler::Scheduler(bool virtualClock)
    : virtual_(virtualClock),
      realStart_(std::chrono::steady_clock::now()),
      globalImpl_(std::make_unique<GlobalQueue>(*this)),
      global_(*globalImpl_) {
  driver_ = NamedThread("sim-main", [this] { loop(); });
  std::lock_guard lk(mu_);
  driverId_ = driver_.get_id();
}

// The driver stops first, so that no event can hand new work. Workers are then shut down outside
// mu_ because shutdown locks it, and the global queue's worker goes last through reset.
Scheduler::~Scheduler() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  wakeAll();
  driver_.join();
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w->shutdown();
  globalImpl_.reset();
}

// The scheduler keeps a reference, so the worker outlives its users until the scheduler's
// destructor shuts it down.
std::shared_ptr<Worker> Scheduler::makeWorker(const std::string& name) {
  auto w = std::make_shared<Worker>(*this, name);
  std::lock_guard lk(mu_);
  workers_.push_back(w);
  return w;
}

void Scheduler::wakeAll() {
  cv_.notify_all();
  waitCv_.notify_all();
  idleCv_.notify_all();
}

// The real clock counts from construction; the virtual clock reads now_ under the mutex.
Nanos Scheduler::now() {
  if (!virtual_) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - realStart_)
        .count();
  }
  std::lock_guard lk(mu_);
  return now_;
}

// Keys order by time, then priority, then id. Ids grow, so events with equal time and priority run
// in scheduling order. Example: at(5, a) followed by at(5, b, 0) runs b first, because 0 < 1.
// eventKeys_ maps an id back to its key for cancel.
std::uint64_t Scheduler::at(Nanos when, std::function<void()> fn, int priority) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    timeline_.emplace(Key{when, priority, id}, std::move(fn));
    eventKeys_.emplace(id, Key{when, priority, id});
  }
  cv_.notify_all();
  return id;
}

// Unknown ids and events that already started are ignored, because loop erases an event's key when
// it takes the event.
void Scheduler::cancel(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = eventKeys_.find(id);
  if (it == eventKeys_.end()) return;
  timeline_.erase(it->second);
  eventKeys_.erase(it);
}

// Items posted after destruction began are dropped.
void Scheduler::async(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    ready_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

std::shared_ptr<WorkItem> Scheduler::asyncAfter(double seconds, std::function<void()> fn) {
  auto item = std::make_shared<SimWorkItem>(*this);
  const std::uint64_t id = at(now() + ToNanos(seconds), [item, fn = std::move(fn)] {
    if (!item->cancelled) fn();
  });
  std::lock_guard lk(item->mu);
  item->eventId = id;
  return item;
}

// The interval is raised to at least 1 ms, so a zero interval cannot loop forever at one instant.
// Each deadline is the previous one plus step, not now plus step, so there is no drift: first =
// 0.5 s and interval = 2 s at time 0 give 0.5, 2.5 and 4.5 s however long fn takes. weakBody keeps
// the closure from owning itself; the pending event's capture keeps body alive.
std::shared_ptr<WorkItem> Scheduler::timer(double first, double interval, std::function<void()> fn) {
  auto item = std::make_shared<SimWorkItem>(*this);
  const Nanos step = std::max<Nanos>(ToNanos(interval), 1'000'000);
  auto body = std::make_shared<std::function<void(Nanos)>>();
  // The next deadline follows the previous one; the closure re-arms itself until cancelled.
  *body = [this, item, step, fn = std::move(fn), weakBody = std::weak_ptr(body)](Nanos due) {
    if (item->cancelled) return;
    fn();
    // Catches a cancel issued from inside fn.
    if (item->cancelled) return;
    auto self = weakBody.lock();
    if (!self) return;
    const Nanos next = due + step;
    const std::uint64_t id = at(next, [self, next] { (*self)(next); });
    std::lock_guard lk(item->mu);
    item->eventId = id;
  };
  const Nanos first_due = now() + ToNanos(first);
  const std::uint64_t id = at(first_due, [body, first_due] { (*body)(first_due); });
  std::lock_guard lk(item->mu);
  item->eventId = id;
  return item;
}

// On the driver thread it runs inline, since posting and then blocking would wait on itself. fn is
// captured by reference because the caller stays blocked until the grant. When the scheduler is
// quitting, async drops the item and block returns on quit_ without fn having run.
void Scheduler::sync(std::function<void()> fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  auto w = std::make_shared<Wait>();
  async([this, w, &fn] {
    fn();
    grant(*w);
  });
  block(*w);
}

bool Scheduler::isCurrent() { return std::this_thread::get_id() == driverId_; }

// The task is counted before its thread starts, so the clock cannot move in between. The caller
// blocks, giving up its own busy unit if it has one, until the body ends. The thread grants the
// Wait before ending its own work, so busy_ never reaches zero in between.
void Scheduler::runBlocking(std::function<void()> body) {
  auto w = std::make_shared<Wait>();
  {
    std::lock_guard lk(mu_);
    beginWorkLocked();
  }
  std::thread t = NamedThread("capture-task", [this, w, body = std::move(body)] {
    SetCounted(true);
    body();
    SetCounted(false);
    std::lock_guard lk(mu_);
    grantLocked(*w);
    endWorkLocked();
  });
  block(*w);
  t.join();
}

// The caller counts as busy until leaveCall, and its blocks release and restore that count.
void Scheduler::enterCall() {
  std::lock_guard lk(mu_);
  beginWorkLocked();
  SetCounted(true);
}

void Scheduler::leaveCall() {
  SetCounted(false);
  std::lock_guard lk(mu_);
  endWorkLocked();
}

std::unique_ptr<Lock> Scheduler::makeLock() { return std::make_unique<SimLock>(*this); }

void Scheduler::block(Wait& w) {
  std::unique_lock lk(mu_);
  blockLocked(w, lk);
}

void Scheduler::grant(Wait& w) {
  std::lock_guard lk(mu_);
  grantLocked(w);
}

// A Wait granted before the block returns at once and leaves busy_ untouched. If the wait ends
// through quit_ without a grant, the unit that grantLocked would have added is added here instead,
// so the count still balances.
void Scheduler::blockLocked(Wait& w, std::unique_lock<std::mutex>& lk) {
  if (w.granted_) return;
  w.counted_ = IsCounted();
  w.blocked_ = true;
  if (w.counted_) endWorkLocked();
  waitCv_.wait(lk, [&] { return w.granted_ || quit_; });
  if (!w.granted_ && w.counted_) ++busy_;
  w.blocked_ = false;
}

// The busy unit is added only for a counted waiter that is already blocked, so the woken thread
// counts as running before it wakes. A grant that comes before the block only sets the flag.
void Scheduler::grantLocked(Wait& w) {
  if (w.granted_) return;
  w.granted_ = true;
  if (w.blocked_ && w.counted_) ++busy_;
  waitCv_.notify_all();
}

// Only reaching zero can let virtual time advance, so that is the only change that wakes the
// driver.
void Scheduler::endWorkLocked() {
  if (--busy_ == 0) cv_.notify_one();
}

// Idle means: the driver runs nothing, nothing is ready, no counted work remains, and no event is
// due at now_.
bool Scheduler::idleLocked() {
  return !driverRunning_ && ready_.empty() && busy_ == 0 &&
         (timeline_.empty() || timeline_.begin()->first.when > now_);
}

// The horizon only ever moves forward.
void Scheduler::setHorizon(Nanos t) {
  {
    std::lock_guard lk(mu_);
    horizon_ = std::max(horizon_, t);
  }
  cv_.notify_all();
}

// With the real clock it only sleeps until t. Example (virtual): now 0, events at 1 s and 3 s,
// advanceTo(2 s): the driver runs the 1 s event, jumps to min(2 s, 3 s) = 2 s, becomes idle and
// returns; the 3 s event stays pending.
void Scheduler::advanceTo(Nanos t) {
  if (!virtual_) {
    const Nanos wait = t - now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    return;
  }
  std::unique_lock lk(mu_);
  horizon_ = std::max(horizon_, t);
  cv_.notify_all();
  idleCv_.wait(lk, [&] { return quit_ || (now_ >= t && idleLocked()); });
}

// With the virtual clock it runs up to the current horizon, which setHorizon may already have
// moved past now_. With the real clock the target is the present, so it returns at once.
void Scheduler::settle() {
  Nanos h;
  {
    std::lock_guard lk(mu_);
    h = virtual_ ? horizon_ : now_;
  }
  advanceTo(virtual_ ? h : now());
}

void Scheduler::loop() {
  std::unique_lock lk(mu_);
  // driverRunning_ keeps idleLocked false while an item runs unlocked; fn is destroyed before
  // relocking.
  auto run = [&](std::function<void()> fn) {
    driverRunning_ = true;
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
    driverRunning_ = false;
  };
  while (!quit_) {
    // Ready main-queue items always run before timeline events.
    if (!ready_.empty()) {
      std::function<void()> fn = std::move(ready_.front());
      ready_.pop_front();
      run(std::move(fn));
      continue;
    }
    // Syncs now_ to real time so that the due check and idleLocked compare against it.
    if (!virtual_) now_ = now();
    // With the virtual clock an event waits until the work of the one before has ended, so that
    // what happens at one instant happens in the order it was scheduled.
    const bool due = !timeline_.empty() && timeline_.begin()->first.when <= now_ && (!virtual_ || busy_ == 0);
    if (due) {
      auto it = timeline_.begin();
      std::function<void()> fn = std::move(it->second);
      eventKeys_.erase(it->first.id);
      timeline_.erase(it);
      run(std::move(fn));
      continue;
    }
    if (virtual_) {
      if (busy_ == 0) {
        // Everything is idle: time jumps to the next event, or to the horizon when none comes
        // before it.
        const Nanos next = timeline_.empty() ? horizon_ : std::min(horizon_, timeline_.begin()->first.when);
        // Once the horizon is reached, next is not greater than now_, so time stays put and the
        // driver falls through to wait.
        if (next > now_) {
          now_ = next;
          continue;
        }
      }
      if (idleLocked()) idleCv_.notify_all();
      cv_.wait(lk);
    } else {
      if (idleLocked()) idleCv_.notify_all();
      if (timeline_.empty()) {
        cv_.wait(lk);
      } else {
        // Wakes at the next event's deadline, or earlier when at() or async() notify cv_.
        cv_.wait_until(lk, realStart_ + std::chrono::nanoseconds(timeline_.begin()->first.when));
      }
    }
  }
  // On exit, threads still blocked and test control are released; both wait predicates include
  // quit_.
  waitCv_.notify_all();
  idleCv_.notify_all();
}

}  // namespace quillon::capturelib::platform::sim

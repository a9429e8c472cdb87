/*
 * Implements Context as a handle to one shared State guarded by a single mutex, holding a cancel
 * flag, an optional deadline and a list of callbacks that run once on cancellation. WithCancel
 * builds a child State that starts with the parent's deadline. It links the child to the parent
 * with a parent callback that reaches the child only through a weak pointer, so parent
 * cancellation flows down without the parent keeping the child alive. Registration handles erase
 * their callback on destruction unless the state was already cancelled. Waiters sleep on the
 * condition variable, which only Cancel signals, so they re-check the deadline themselves.
 */
#include "common/context/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace quillon {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::list<std::function<void()>> callbacks;
  std::shared_ptr<State> parent;
  std::list<std::function<void()>>::iterator parent_link;
  bool linked = false;

  bool DoneLocked() const { return canceled || (deadline && Clock::now() >= *deadline); }

  // The callbacks are swapped out under the lock and run after it is released, so a callback may
  // lock other contexts (a child's Cancel) or this one without deadlocking. The early return makes
  // every later Cancel a no-op, so each callback runs at most once.
  void Cancel() {
    std::list<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& fn : run) fn();
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  std::list<std::function<void()>>::iterator it;
};

Context::Registration::Registration() = default;
Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Moving the old impl into a temporary makes its destructor unregister this handle's previous
    // callback before the other handle's impl is taken over.
    Registration dead(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    // Once cancelled, Cancel has swapped the list out and destroyed it with its elements, so the
    // stored iterator is only valid to erase while the state is not cancelled.
    if (!s->canceled) s->callbacks.erase(impl_->it);
  }
}

Context Context::Background() {
  // One state shared by every Background context; no cancel function is ever made for it.
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard plock(parent.s_->mu);
    // The child starts with the parent's deadline; WithDeadline can only move it earlier.
    s->deadline = parent.s_->deadline;
  }
  std::weak_ptr<State> weak = s;
  Context child(s);
  // Link to the parent so that its cancellation reaches the child.
  Registration reg = parent.OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  // Shared so that both the cancel function and the child's own callback list below can hold the
  // link to the parent; it unregisters from the parent only when the last holder goes.
  auto keep = std::make_shared<Registration>(std::move(reg));
  CancelFunc cancel = [weak, keep]() mutable {
    if (auto c = weak.lock()) c->Cancel();
  };
  // The registration lives as long as the cancel function or the child, whichever is longer.
  {
    std::lock_guard lock(s->mu);
    // A no-op callback whose only job is to hold `keep`: it is released when the child is
    // cancelled (the swapped-out list is destroyed after running) or when the child state is
    // destroyed.
    s->callbacks.push_back([keep] {});
  }
  return {child, cancel};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto r = WithCancel(parent);
  std::lock_guard lock(r.ctx.s_->mu);
  // The earlier deadline wins: with the parent's at now+10s, a request for now+20s keeps now+10s,
  // while now+5s replaces it.
  if (!r.ctx.s_->deadline || deadline < *r.ctx.s_->deadline) r.ctx.s_->deadline = deadline;
  return r;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->DoneLocked();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  if (s_->canceled) return ErrCanceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

// Loops because wait_until can wake spuriously. Sleeping only until the earlier of `t` and the
// context deadline lets it see the deadline pass, which nothing notifies.
bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (s_->DoneLocked()) return true;
    Clock::time_point until = t;
    if (s_->deadline) until = std::min(until, *s_->deadline);
    // Checked after DoneLocked, so when both `t` and the deadline have passed the answer is true.
    if (Clock::now() >= t) return false;
    s_->cv.wait_until(lock, until);
  }
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

// With the largest time point, `t` is never reached, so this returns only once the context is
// done.
void Context::Wait() const { WaitUntil(Clock::time_point::max()); }

// On an already cancelled context, fn runs at once on the caller's thread after the lock is
// released, and the returned Registration is empty.
Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->canceled) {
      s_->callbacks.push_back(std::move(fn));
      // std::list iterators survive other inserts and erases, which lets the Registration
      // destructor erase exactly this element later.
      reg.impl_ =
          std::make_unique<Registration::Impl>(Registration::Impl{s_, std::prev(s_->callbacks.end())});
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace quillon

#pragma once
// Cancellation passed explicitly: a Context is cancelled by its cancel function, by its parent, or
// when its deadline passes. Cheap to copy; all copies share one state.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error/error.h"

namespace quillon {

using Clock = std::chrono::steady_clock;

// Returned by Err once a context was cancelled, or once its deadline passed.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  // Never cancelled, no deadline.
  static Context Background();
  Context() : Context(Background()) {}

  // A child that ends when `cancel` is called or the parent ends.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or at the parent's, whichever comes first).
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until done or until `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Block until done (returns at once for a context that can never end... never: do not call it on
  // Background).
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  // Deadlines are observed by Done/Err/Wait*, not by callbacks. The returned handle unregisters on
  // destruction; keep it for as long as `fn` may run.
  class Registration {
   public:
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace quillon

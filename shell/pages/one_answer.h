// A one-answer channel whose answer is a fallback when every way to answer is dropped unused (a
// window or dialog that went away with the loop), so a waiting caller never hangs on it.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>

namespace quillon::pages {

template <class T>
class OneAnswer {
 public:
  explicit OneAnswer(T fallback) : state_(std::make_shared<State>(std::move(fallback))) {}
  std::future<T> future() { return state_->promise.get_future(); }
  // Every copy of a sender shares one guard; the fallback goes out when the last copy is dropped.
  std::function<void(T)> sender() const {
    auto guard = std::make_shared<Guard>(state_);
    return [guard](T value) { guard->send(std::move(value)); };
  }

 private:
  struct State {
    explicit State(T f) : fallback(std::move(f)) {}
    std::promise<T> promise;
    std::atomic<bool> sent{false};
    T fallback;
  };
  struct Guard {
    explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Guard() { send(state->fallback); }
    void send(T value) {
      if (!state->sent.exchange(true)) state->promise.set_value(std::move(value));
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillon::pages

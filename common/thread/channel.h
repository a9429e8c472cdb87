#pragma once
// An unbounded channel between threads: any number of senders, one receiver. Either side can
// close: a closed sending side lets the receiver drain what is queued and then see the end; a
// closed receiving side refuses later sends and drops what is still queued.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quillon {

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // False when the receiving side has closed (the item is dropped). Never waits.
  bool send(T item) {
    std::lock_guard lock(mu_);
    if (!receiving_open_ || !sending_open_) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // The next item, waiting for it; nothing once the queue is empty and the sending side closed.
  std::optional<T> recv() { return recv_impl(std::nullopt); }
  // As recv, but also nothing once `deadline` has passed.
  std::optional<T> recv_until(Clock::time_point deadline) { return recv_impl(deadline); }

  // Ends the receiver's current wait, or its next one when none runs: that wait returns the next
  // item when one is queued, else nothing. Lets a receiver also wait for something else.
  void wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }

  void close_sending() {
    std::lock_guard lock(mu_);
    sending_open_ = false;
    cv_.notify_all();
  }

  void close_receiving() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiving_open_ = false;
      dropped.swap(items_);
    }
    // The dropped items are destroyed here, outside the lock.
  }

 private:
  std::optional<T> recv_impl(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || !sending_open_ || woken_; };
    if (deadline) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    woken_ = false;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool sending_open_ = true;
  bool receiving_open_ = true;
  bool woken_ = false;
};

}  // namespace quillon

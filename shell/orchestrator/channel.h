// The orchestrator's event channel: unbounded, first in first out, any number of senders, one
// receiver (the "orchestrator" thread). Posting never waits. The channel closes when the last
// sender is gone; the receiver then drains what is queued and sees the end. Once the receiver is
// gone every post fails and the event is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/thread/channel.h"
#include "core/store/clock.h"
#include "shell/orchestrator/state.h"

namespace quillon::orchestrator {

namespace detail {
struct ChannelCore;
struct SenderToken;
}  // namespace detail

struct ChannelPair;
ChannelPair make_channel();

// Copies share one registration: the channel stays open while any copy exists. A default-built
// sender is connected to nothing and every post through it fails.
class EventSender {
 public:
  EventSender() = default;
  // False when the receiver is gone or the sender is connected to nothing; the event is dropped.
  bool post(OrchestratorEvent event) const;

 private:
  friend ChannelPair make_channel();
  explicit EventSender(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken> token_;
};

namespace received {
struct Timeout {};
struct Closed {};
}  // namespace received
using Received = std::variant<OrchestratorEvent, received::Timeout, received::Closed>;

// Move-only; dropping it refuses every later post.
class EventReceiver {
 public:
  EventReceiver() = default;
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // The next event, waiting until `deadline` at most; Closed once every sender is gone and
  // nothing is left.
  Received receive_until(std::chrono::steady_clock::time_point deadline);
  // The next event when one is queued, never waiting.
  Received try_receive() { return receive_until(std::chrono::steady_clock::time_point{}); }
  // The next event, waiting until `timer` fires at most (a queued event still comes first).
  Received receive_until(store::Timer& timer);

 private:
  friend ChannelPair make_channel();
  explicit EventReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore> core_;
};

struct ChannelPair {
  EventSender sender;
  EventReceiver receiver;
};

ChannelPair make_channel();

// The one way another thread sends the orchestrator an event; false when it was dropped.
inline bool post(const EventSender& sender, OrchestratorEvent event) { return sender.post(std::move(event)); }

}  // namespace quillon::orchestrator

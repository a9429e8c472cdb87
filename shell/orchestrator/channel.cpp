#include "shell/orchestrator/channel.h"

namespace quillon::orchestrator {

namespace detail {

struct ChannelCore {
  Channel<OrchestratorEvent> channel;
  // Set before the sending side closes, so a receiver that sees it after a timed-out wait knows
  // that what is still queued is all there will ever be.
  std::atomic<bool> senders_gone{false};
};

struct SenderToken {
  explicit SenderToken(std::shared_ptr<ChannelCore> c) : core(std::move(c)) {}
  ~SenderToken() {
    core->senders_gone.store(true);
    core->channel.close_sending();
  }
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  std::shared_ptr<ChannelCore> core;
};

}  // namespace detail

bool EventSender::post(OrchestratorEvent event) const {
  if (!token_) return false;
  return token_->core->channel.send(std::move(event));
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    if (core_) core_->channel.close_receiving();
    core_ = std::move(other.core_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (core_) core_->channel.close_receiving();
}

Received EventReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  if (!core_) return received::Closed{};
  if (auto ev = core_->channel.recv_until(deadline)) return std::move(*ev);
  if (!core_->senders_gone.load()) return received::Timeout{};
  // The last sender may have posted between the wait and the look at the flag.
  if (auto ev = core_->channel.recv_until(std::chrono::steady_clock::time_point{})) return std::move(*ev);
  return received::Closed{};
}

Received EventReceiver::receive_until(store::Timer& timer) {
  if (!core_) return received::Closed{};
  // A timer of an earlier wait that fires late only wakes this one to look at its own again.
  timer.OnFire([weak = std::weak_ptr<detail::ChannelCore>(core_)] {
    if (auto core = weak.lock()) core->channel.wake();
  });
  for (;;) {
    if (auto ev = core_->channel.recv()) return std::move(*ev);
    if (core_->senders_gone.load()) {
      if (auto ev = core_->channel.recv_until(std::chrono::steady_clock::time_point{})) return std::move(*ev);
      return received::Closed{};
    }
    if (timer.Fired()) return received::Timeout{};
  }
}

ChannelPair make_channel() {
  auto core = std::make_shared<detail::ChannelCore>();
  return ChannelPair{EventSender(std::make_shared<detail::SenderToken>(core)), EventReceiver(core)};
}

}  // namespace quillon::orchestrator

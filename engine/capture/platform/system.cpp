// The system's platform. Sleep guards and sleep notices need the session manager, which this
// build does not reach yet: recordings run without them, and the log says so once.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/capture/platform/platform.h"
#include "engine/store/fs.h"

namespace quillon::capture::platform {
namespace {

class System final : public Platform {
 public:
  explicit System(std::shared_ptr<logx::Logger> log) : log_(std::move(log)) {}

  void RunMain() override {
    std::unique_lock lock(mu_);
    // Slices keep the loop responsive to a stop even if a wake-up were lost.
    while (!stop_) cv_.wait_for(lock, std::chrono::milliseconds(500));
  }

  void StopMain() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  bool PreventIdleSleep() override { return Unsupported(); }
  bool PreventDisplaySleep() override { return Unsupported(); }
  void AllowIdleSleep() override {}
  void AllowDisplaySleep() override {}
  bool WatchPower(std::function<void(std::uint64_t)>) override { return Unsupported(); }
  void UnwatchPower() override {}
  void AllowPowerChange(std::uint64_t) override {}

  Result<std::uint64_t> FreeBytes(const std::string& path) override { return store::FreeBytes(path); }
  std::shared_ptr<store::Clock> Clock() override { return clock_; }

 private:
  bool Unsupported() {
    std::call_once(told_, [this] {
      if (log_) log_->Warn("capture.sleep_guard_unavailable");
    });
    return false;
  }

  std::shared_ptr<logx::Logger> log_;
  std::shared_ptr<store::Clock> clock_ = std::make_shared<store::RealClock>();
  std::once_flag told_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

std::shared_ptr<Platform> NewSystem(std::shared_ptr<logx::Logger> log) {
  return std::make_shared<System>(std::move(log));
}

}  // namespace quillon::capture::platform

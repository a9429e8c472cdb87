// The system's platform: the main loop, the session manager's sleep lock and sleep notices
// (systemd-logind on the system bus), and the free space of a volume.
//
// The power assertions map onto logind this way:
//   - keeping the system from sleeping while idle: a "sleep:idle" lock in "block" mode, held while
//     recording;
//   - keeping the display on: logind has no lock of its own for that; the "idle" half of the lock
//     above keeps the session from going idle, which is what lets a desktop blank the screen;
//   - the will-sleep notice: PrepareForSleep(true). While watching, the program also holds a
//     "sleep" lock in "delay" mode, which makes the system wait (up to logind's own limit) until
//     the recording has stopped; acknowledging the notice releases it, and it is taken again after
//     the system woke.
// Without a system bus or a session manager on it (containers), recordings run without these
// guards and the log says so once.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "capture/platform/logind.h"
#include "capture/platform/platform.h"
#include "core/store/fs.h"

namespace quillon::capture::platform {
namespace {

constexpr const char* kWho = "Quillon";
constexpr const char* kIdleWhy = "Quillon is recording a meeting";
constexpr const char* kSleepWhy = "Quillon stops its recording before the system sleeps";
// The loop's longest sleep, so that a lost wake-up costs at most this much.
constexpr int kSliceMillis = 500;

class System final : public Platform {
 public:
  explicit System(std::shared_ptr<logx::Logger> log)
      : log_(std::move(log)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void RunMain() override {
    for (;;) {
      pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {-1, 0, 0}};
      int timeout = kSliceMillis;
      std::vector<bool> notices;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        if (bus_ && !bus_->Process()) {
          Unavailable(Error("logind: the system bus connection was lost"));
          bus_.reset();
        }
        if (bus_) {
          fds[1] = {bus_->Fd(), bus_->Events(), 0};
          const int t = bus_->TimeoutMillis();
          if (t >= 0 && t < timeout) timeout = t;
        }
        notices.swap(notices_);
      }
      for (bool start : notices) Notice(start);
      if (!notices.empty()) continue;
      (void)::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
      std::uint64_t n = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_.Get(), &n, sizeof n);
    }
  }

  void StopMain() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
  }

  bool PreventIdleSleep() override {
    std::lock_guard lock(mu_);
    Logind* bus = Bus();
    if (bus == nullptr) return false;
    auto fd = bus->Inhibit("sleep:idle", kWho, kIdleWhy, "block");
    Wake();
    if (!fd) {
      Unavailable(fd.error());
      return false;
    }
    idle_ = std::move(*fd);
    return true;
  }

  void AllowIdleSleep() override {
    std::lock_guard lock(mu_);
    idle_.Close();
  }

  bool PreventDisplaySleep() override { return false; }
  void AllowDisplaySleep() override {}

  bool WatchPower(std::function<void(std::uint64_t)> will_sleep) override {
    std::lock_guard lock(mu_);
    Logind* bus = Bus();
    if (bus == nullptr) return false;
    // Runs inside Process, on the main loop's thread, with mu_ held: the notice is handled once
    // the lock is released.
    auto st = bus->WatchSleep([this](bool start) { notices_.push_back(start); });
    if (!st) {
      Wake();
      Unavailable(st.error());
      return false;
    }
    will_sleep_ = std::move(will_sleep);
    // Without the delay lock the notices still come, only without time to stop in.
    TakeDelay(*bus);
    Wake();
    return true;
  }

  void UnwatchPower() override {
    std::lock_guard lock(mu_);
    if (bus_) bus_->UnwatchSleep();
    will_sleep_ = nullptr;
    delay_.Close();
  }

  void AllowPowerChange(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    if (id == notice_id_) delay_.Close();
  }

  Result<std::uint64_t> FreeBytes(const std::string& path) override { return store::FreeBytes(path); }
  std::shared_ptr<store::Clock> Clock() override { return clock_; }

 private:
  // mu_ held. Opens the bus on first use; none when there is no bus.
  Logind* Bus() {
    if (!bus_) {
      auto opened = Logind::Open();
      if (!opened) {
        Unavailable(opened.error());
        return nullptr;
      }
      bus_ = std::move(*opened);
    }
    return bus_.get();
  }

  // mu_ held.
  void TakeDelay(Logind& bus) {
    if (delay_.Valid()) return;
    auto fd = bus.Inhibit("sleep", kWho, kSleepWhy, "delay");
    if (!fd) {
      Unavailable(fd.error());
      return;
    }
    delay_ = std::move(*fd);
  }

  // On the main loop's thread, without mu_.
  void Notice(bool start) {
    std::function<void(std::uint64_t)> handler;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (!start) {
        // Awake again: the next sleep must wait for this program again.
        if (will_sleep_ && bus_) TakeDelay(*bus_);
        return;
      }
      id = ++notice_id_;
      handler = will_sleep_;
      // Nobody to wait for: let the system go at once.
      if (!handler) delay_.Close();
    }
    if (handler) handler(id);
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.Get(), &one, sizeof one);
  }

  void Unavailable(const Error& err) {
    std::call_once(told_, [&] {
      if (log_) log_->Warn("capture.sleep_guard_unavailable", {logx::ErrType(err)});
    });
  }

  std::shared_ptr<logx::Logger> log_;
  std::shared_ptr<store::Clock> clock_ = std::make_shared<store::RealClock>();
  std::once_flag told_;
  process::Fd wake_;

  std::mutex mu_;  // guards everything below, and every use of the bus
  bool stop_ = false;
  std::unique_ptr<Logind> bus_;
  process::Fd idle_;   // the "sleep:idle" block lock
  process::Fd delay_;  // the "sleep" delay lock
  std::function<void(std::uint64_t)> will_sleep_;
  std::vector<bool> notices_;
  std::uint64_t notice_id_ = 0;
};

}  // namespace

std::shared_ptr<Platform> NewSystem(std::shared_ptr<logx::Logger> log) {
  return std::make_shared<System>(std::move(log));
}

}  // namespace quillon::capture::platform

/*
 * Simulates the platform through files in the folder named by QUILLON_CAPTURE_SIM. The constructor
 * reads platform.json once: a time scale wraps the real clock so that waits shrink, and two flags
 * fix the outcome of registrations and guards. RunMain checks every 20 ms for a sleep file,
 * consumes it and calls the registered watcher outside the lock with a fresh id, and StopMain sets
 * the flag and wakes it. Each step appends a line to power.log, and FreeBytes reads a file or
 * falls back to the real volume.
 */
#include "capture/platform/sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/json/json.h"
#include "core/store/fs.h"
#include "core/store/path.h"

namespace quillon::capture::platform {
namespace {

using namespace std::chrono_literals;

// Waits shortened by a factor; time stamps stay the wall clock's.
class ScaledClock final : public store::Clock {
 public:
  explicit ScaledClock(double scale) : scale_(scale) {}
  std::shared_ptr<store::Timer> After(store::Duration d) override {
    // Dividing by the scale shortens each wait: with scale 10, a 30 s wait becomes 3 s. The cast
    // truncates to store::Duration's unit.
    return real_.After(std::chrono::duration_cast<store::Duration>(d / scale_));
  }
  // Now and Monotonic pass straight through, so time stamps and measured durations stay real.
  store::Time Now() override { return real_.Now(); }
  store::Duration Monotonic() override { return real_.Monotonic(); }

 private:
  double scale_;
  store::RealClock real_;
};

// Through found it reports whether the file opened; callers rely on found, not on the text, to
// tell a missing file.
std::string ReadText(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Sim final : public Platform {
 public:
  explicit Sim(std::string dir) : dir_(std::move(dir)) {
    bool found = false;
    // Without a folder nothing is read, and found stays false, so every default holds.
    const std::string text = dir_.empty() ? std::string() : ReadText(Path("platform.json"), &found);
    // A missing, unparsable or non-object file leaves the real clock and no failures; absent
    // fields keep their defaults, and Finish's result is ignored.
    if (auto v = json::Parse(text); found && v && v->IsObject()) {
      double scale = 1;
      (void)json::ObjectReader(*v)
          .Field("time_scale", scale)
          .Field("watch_fails", watch_fails_)
          .Field("guards_fail", guards_fail_)
          .Finish();
      // A scale of zero or below keeps the unscaled real clock.
      if (scale > 0) clock_ = std::make_shared<ScaledClock>(scale);
    }
  }

  void RunMain() override {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Wakes every 20 ms, or sooner when StopMain notifies; stop_ is checked after each wake.
      cv_.wait_for(lock, 20ms);
      if (stop_) break;
      // A successful unlink both detects and consumes the sleep file, so one file gives one
      // notice.
      if (dir_.empty() || ::unlink(Path("sleep").c_str()) != 0) continue;
      // Ids start at 1 and grow by one for each consumed file, even when no watcher is registered.
      const std::uint64_t id = ++next_id_;
      // The watcher is copied under the lock and called without it, so it may call UnwatchPower or
      // StopMain, which take mu_, and a concurrent unwatch cannot destroy it mid-call.
      std::function<void(std::uint64_t)> notify = watcher_;
      // Called with mu_ held; Journal takes only journal_mu_, so the lock order is mu_ then
      // journal_mu_.
      Journal(notify ? "will_sleep " + std::to_string(id) : "sleep_unwatched");
      lock.unlock();
      if (notify) notify(id);
      lock.lock();
    }
  }

  void StopMain() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  bool PreventIdleSleep() override { return Guard("prevent_idle"); }
  bool PreventDisplaySleep() override { return Guard("prevent_display"); }
  void AllowIdleSleep() override { Journal("allow_idle"); }
  void AllowDisplaySleep() override { Journal("allow_display"); }

  bool WatchPower(std::function<void(std::uint64_t)> will_sleep) override {
    // Fails before storing anything, so any earlier watcher stays registered.
    if (watch_fails_) {
      Journal("watch_failed");
      return false;
    }
    std::lock_guard lock(mu_);
    watcher_ = std::move(will_sleep);
    Journal("watch");
    return true;
  }

  void UnwatchPower() override {
    std::lock_guard lock(mu_);
    watcher_ = nullptr;
    Journal("unwatch");
  }

  // Only journals the id; nothing in the simulation waits for it.
  void AllowPowerChange(std::uint64_t id) override { Journal("allow_power_change " + std::to_string(id)); }

  Result<std::uint64_t> FreeBytes(const std::string& path) override {
    bool found = false;
    // Read on every call, so a test can change the free space mid-recording; the same value
    // applies to every path.
    const std::string text = dir_.empty() ? std::string() : ReadText(Path("free_bytes"), &found);
    if (!found) return store::FreeBytes(path);
    std::uint64_t n = 0;
    const char* end = text.data() + text.size();
    while (end > text.data() && (end[-1] == '\n' || end[-1] == ' ')) --end;
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    // The whole trimmed text must be digits that fit in 64 bits: empty text, "12abc" and an
    // overflow all fail.
    if (ec != std::errc() || ptr != end || ptr == text.data())
      return Fail(Error("sim: free space unreadable"));
    return n;
  }

  std::shared_ptr<store::Clock> Clock() override { return clock_; }

 private:
  std::string Path(std::string_view name) const { return store::JoinPath({dir_, name}); }

  // With guards_fail_ it journals, for example, "prevent_idle failed" and returns false.
  bool Guard(std::string_view what) {
    Journal(std::string(what) + (guards_fail_ ? " failed" : ""));
    return !guards_fail_;
  }

  // The file is opened with O_APPEND for each line, and journal_mu_ orders the writers within the
  // process. A file that cannot be opened drops the line silently.
  void Journal(const std::string& line) {
    if (dir_.empty()) return;
    std::lock_guard lock(journal_mu_);
    const int fd = ::open(Path("power.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string l = line + "\n";
    // A short or failed write is ignored.
    [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
    ::close(fd);
  }

  const std::string dir_;
  bool watch_fails_ = false;
  bool guards_fail_ = false;
  std::shared_ptr<store::Clock> clock_ = std::make_shared<store::RealClock>();
  std::mutex journal_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::function<void(std::uint64_t)> watcher_;
  std::uint64_t next_id_ = 0;
};

}  // namespace

// The logger is unused. An unset variable gives an empty folder, which makes every file-driven
// behaviour inert and FreeBytes real.
std::shared_ptr<Platform> NewSim(std::shared_ptr<logx::Logger>) {
  const char* dir = std::getenv("QUILLON_CAPTURE_SIM");
  return std::make_shared<Sim>(dir != nullptr ? std::string(dir) : std::string());
}

}  // namespace quillon::capture::platform

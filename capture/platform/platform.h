#pragma once
// What the capture program needs of the operating system beside the capture library: the main
// thread's loop, the sleep guards held while recording, the system-sleep notices, the free space of
// a volume and the clock of its waits. One implementation is built into each program: the system's
// for users, a simulated one for tests.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error/error.h"
#include "core/logx/logx.h"
#include "core/store/clock.h"

namespace quillon::capture::platform {

class Platform {
 public:
  virtual ~Platform() = default;

  // Runs the loop of the process's first thread until StopMain; sleep notices are delivered from
  // it. A StopMain that came first makes it return at once. Runs once per process.
  virtual void RunMain() = 0;
  // From any thread.
  virtual void StopMain() = 0;

  // Keeps the system (idle) and the display from sleeping for idleness; false when the guard
  // could not be taken. Each Allow undoes a Prevent that succeeded.
  virtual bool PreventIdleSleep() = 0;
  virtual bool PreventDisplaySleep() = 0;
  virtual void AllowIdleSleep() = 0;
  virtual void AllowDisplaySleep() = 0;

  // Registers for system-sleep notices: will_sleep(id) runs on the main loop's thread when the
  // system is about to sleep and must return at once; the system waits until AllowPowerChange(id).
  // False when the registration failed.
  virtual bool WatchPower(std::function<void(std::uint64_t id)> will_sleep) = 0;
  virtual void UnwatchPower() = 0;
  virtual void AllowPowerChange(std::uint64_t id) = 0;

  // Bytes available to an unprivileged user on the volume holding `path`.
  virtual Result<std::uint64_t> FreeBytes(const std::string& path) = 0;
  // The clock of the recorder's waits and time stamps.
  virtual std::shared_ptr<store::Clock> Clock() = 0;
};

// Makes the platform of a program; `log` may be null (the probe modes write no log).
using Factory = std::function<std::shared_ptr<Platform>(std::shared_ptr<logx::Logger> log)>;

// The system's platform, the one users run.
std::shared_ptr<Platform> NewSystem(std::shared_ptr<logx::Logger> log);

}  // namespace quillon::capture::platform

#pragma once
// The session manager (systemd-logind) on the system bus: inhibitor locks and the notice that the
// system is about to sleep. The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the system's.
//
// Not thread-safe: the caller serialises every call, including the main loop's Process.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error/error.h"
#include "common/process/process.h"

struct sd_bus;
struct sd_bus_slot;

namespace quillon::capture::platform {

class Logind {
 public:
  static Result<std::unique_ptr<Logind>> Open();
  ~Logind();
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;

  // An inhibitor lock ("sleep:idle", "block"; "sleep", "delay"; ...), held until the returned
  // descriptor is closed.
  Result<process::Fd> Inhibit(const std::string& what, const std::string& who, const std::string& why,
                              const std::string& mode);

  // PrepareForSleep: fn(true) before the system sleeps, fn(false) after it woke. fn runs inside
  // Process.
  Status WatchSleep(std::function<void(bool)> fn);
  void UnwatchSleep();

  // For a poll loop: the descriptor, the events to wait for, and the longest wait in milliseconds
  // (-1: none) before Process must run again.
  int Fd() const;
  short Events() const;
  int TimeoutMillis() const;
  // Handles everything that arrived; false once the connection is broken.
  bool Process();

 private:
  explicit Logind(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
  sd_bus_slot* match_ = nullptr;
  std::function<void(bool)> sleep_;
};

}  // namespace quillon::capture::platform

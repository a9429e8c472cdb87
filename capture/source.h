#pragma once
// The services the recorder stands on: the capture library as a Source, the sleep guards as a
// Power service, and the permission facts both the recorder and the probes read.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error/error.h"

namespace quillon::capture {

// The two permissions. Microphone: "not_determined", "restricted", "denied", "authorized" or
// "unknown".
struct Perms {
  bool Screen = false;
  std::string Microphone = "unknown";
};

// The permission facts of a permission line; fields it does not know change nothing.
Perms ParsePermissions(std::string_view line);
// The library's permission line cut to its screen_audio=, microphone=, identity= and sound_server=
// fields (the process id and the executable path stay private), and whether both permissions are
// authorized.
std::pair<std::string, bool> permissionLine(std::string_view raw);

// A start the capture library refused; its text is "capture: start failed: <kind>", its Kind one
// of already_recording, screen_permission_required, no_display, start_failed.
struct StartErrorTag {
  static constexpr std::string_view kTypeName = "capture.StartError";
  static constexpr std::string_view kPrefix = "capture: start failed";
};
using StartError = PackageError<StartErrorTag>;
Error MakeStartError(std::string kind);

// Receives one library log line at a time, from any thread; must return quickly.
using LogFunc = std::function<void(std::string_view line)>;

class Source {
 public:
  virtual ~Source() = default;
  // Adds the text to the running recording's meta.json warnings. May wait for a library start,
  // stop or restart in progress.
  virtual void AddWarning(const std::string& text) = 0;
  virtual Perms Permissions() = 0;
  // An error when the capture library could not be loaded.
  virtual Status Ready() = 0;
  // Records into the session folder `dir`; `log` gets the library's lines until Stop returns. An
  // error is a StartError, or another error.
  virtual Status Start(const std::string& dir, LogFunc log) = 0;
  // Stops and finalises the recording; an error means meta.json may not be final.
  virtual Status Stop() = 0;
};

class Power {
 public:
  virtual ~Power() = default;
  // Holds the idle-sleep and display-sleep guards until the returned function is called.
  virtual std::function<void()> PreventIdleSleep() = 0;
  // Calls `handler` when the system is about to sleep; the system sleeps once it returned. Ends
  // when the returned function is called.
  virtual std::function<void()> WatchSleep(std::function<void()> handler) = 0;
};

// Prevents nothing and watches nothing.
std::shared_ptr<Power> NoPower();

}  // namespace quillon::capture

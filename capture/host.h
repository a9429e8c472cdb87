#pragma once
// The capture program's reach into the capture library and the platform: the library loaded from
// beside the program and bound by name, the permission line, the main thread's loop, and the
// Source and Power services the recorder runs on.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "capture/platform/platform.h"
#include "capture/source.h"
#include "common/error/error.h"

namespace quillon::capture {

class Host {
 public:
  virtual ~Host() = default;
  // The permission line (screen_audio=, microphone=, identity=, sound_server=) and whether both are
  // authorized.
  virtual std::pair<std::string, bool> Permissions() = 0;
  // Asks the user for "microphone" or "screen" through the system, then answers as Permissions.
  virtual std::pair<std::string, bool> Request(std::string_view which) = 0;
  // On the process's first thread, until StopMain.
  virtual void RunMain() = 0;
  virtual void StopMain() = 0;
  virtual std::shared_ptr<capture::Source> Source() = 0;
  virtual std::shared_ptr<capture::Power> Power() = 0;
};

// <folder of the running executable, links resolved>/../lib/quillon/libbrindle_capture.so.
Result<std::string> libraryPath();

// Loads the library at libraryPath() (at most once per process); a failure is kept in the host.
std::unique_ptr<Host> NewHost(std::shared_ptr<platform::Platform> platform);
// The same with the library's path, or the error finding it, given.
std::unique_ptr<Host> NewHostFrom(Result<std::string> library, std::shared_ptr<platform::Platform> platform);

}  // namespace quillon::capture

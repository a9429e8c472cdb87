#pragma once
// What the engine asks of the operating system beyond files and processes: which system it runs
// on and where its own executable lies. Linux answers from /etc/os-release and /proc; the
// parsing is exposed so that tests can feed it other systems' files.
#include <optional>
#include <string>
#include <string_view>

namespace quillon::platform {

struct OSVersion {
  std::string Name;     // "macOS", "Debian GNU/Linux", ...
  std::string Version;  // "13.4", "12", ...; empty when unknown
  int Minimum = 0;      // oldest major version this build supports; 0 when none is known
};

// The system this process runs on.
OSVersion OperatingSystem();
// The system an os-release file describes: NAME (else ID, else "Linux") and VERSION_ID. The
// minimum is known for Debian (12, the release this build is made on).
OSVersion FromOSRelease(std::string_view text);

// The absolute path of the running executable as the system reports it, or, when it cannot, the
// start path joined to the folder the process started in (a leading "./" dropped). None when
// neither is known.
std::optional<std::string> Executable();
// Records the start path and the working folder; call once at the start of main.
void RememberStart(std::string_view argv0);

}  // namespace quillon::platform

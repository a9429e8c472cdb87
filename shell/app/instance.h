// The earlier product (Brindle) must not run beside the shell, and the shell can start itself
// again after an update.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::app {

inline constexpr std::string_view kEarlierBundleId = "com.norvik.brindle.menubar";

// Where to look; the defaults are this process's /proc, pid and user.
struct ProcessScan {
  std::string proc = "/proc";
  pid_t self = 0;                      // 0: this process
  uid_t uid = static_cast<uid_t>(-1);  // -1: this process's user
};

// True when a process of the user (not the shell nor one of its own children) runs from an ".app"
// bundle whose Contents/Info.plist names the earlier product. Blocking; for a worker thread.
bool find_running_copies(const ProcessScan& scan);
// The nearest ancestor folder of `executable` whose extension is "app".
std::optional<std::string> bundle_of(std::string_view executable);
// The top-level "CFBundleIdentifier" text of a property list in XML or binary form; none when it
// has none or does not parse.
std::optional<std::string> bundle_identifier(std::string_view plist);

// How long a shell started after an update's swap has to come up before the old tree is put back.
inline constexpr std::chrono::seconds kNewShellGrace{10};
// In the logs folder: what that shell writes on its standard error until it has come up.
inline constexpr std::string_view kNewShellErrorLog = "shell.stderr.log";

// Starts the executable again one second from now through "/bin/sh", the path passed as an
// argument, its standard streams on /dev/null and not waited for; nothing when the path is empty.
// After an update this process installed, the start is watched instead (update::relaunch_installed),
// the new shell's standard error going to kNewShellErrorLog in `logs` (when given).
// A failure to start is ignored: the caller exits either way.
void relaunch(const std::string& executable, const std::string& logs = {});

}  // namespace quillon::app

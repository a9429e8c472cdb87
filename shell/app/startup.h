// The small decisions of start-up that need no desktop: where the shell's own executable and its
// two child programs are, whether it runs from a disk image, the single-instance lock and the
// private folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace quillon::app {

// The running executable's path; none when /proc cannot tell.
std::optional<std::string> executable_path();

// "<size>-<mtime>" of the executable (mtime in whole seconds, 0 before the epoch); "" when the
// path is unknown or its metadata cannot be read.
std::string build_stamp(const std::optional<std::string>& exe_path);

// The program `base` beside the executable; the bare name when that folder is unknown.
std::string sidecar_path(const std::optional<std::string>& exe_path, std::string_view base);

// True for an executable that runs from a mounted disk image or a translocated copy.
bool on_disk_image(std::string_view exe_path);

// Creates `path` and its missing parents. Folders made here are 0700 whatever the umask; an
// existing folder is left as it is.
Status make_private_dirs(const std::string& path);

// The single-instance lock on <data>/instance.lock.
struct InstanceLock {
  enum class Outcome : std::uint8_t { Held, Busy, Unavailable };
  Outcome outcome = Outcome::Unavailable;
  int fd = -1;  // Held only; kept open for the life of the process
};
InstanceLock take_instance_lock(const std::string& data_folder);

// The desktop's own texts: the application's name and the folder chooser's buttons (with their
// mnemonics).
inline constexpr std::string_view kAppName = "Quillon";
inline constexpr std::string_view kCancelLabel = "_Cancel";
inline constexpr std::string_view kSelectLabel = "_Select";

inline constexpr std::string_view kAlreadyRunning = "Quillon is already running\n";
// Before the reason when the application cannot start.
inline constexpr std::string_view kSetupFailed = "Failed to setup app: ";
inline constexpr std::string_view kDiskImageTitle = "Open Quillon from Applications";
inline constexpr std::string_view kDiskImageMessage =
    "Quillon is running from the disk image, not from the Applications folder. If the disk image is "
    "ejected, Quillon stops working, even during a recording.\n\nDrag Quillon to Applications, eject "
    "the disk image, then open Quillon from Applications.";

}  // namespace quillon::app

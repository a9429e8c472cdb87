#pragma once
// The two permission facts and the permission line the C interface returns and the capture
// program prints for the shell's probe.
#include <string>

#include "capturelib/platform/platform.h"

namespace quillon::capturelib {

struct RecordingPermissionStatus {
  bool screenAudioAllowed = false;
  int microphoneStatus = platform::kMicNotDetermined;

  bool microphoneAllowed() const { return microphoneStatus == platform::kMicAuthorized; }
  // "screen_audio=... microphone=... identity=...[ sound_server=unreachable]": the line up to its
  // process fields.
  std::string summary() const;
  std::optional<std::string> identity;
  // False when a permission is missing because no sound server answers: the line then ends in
  // " sound_server=unreachable", so that the shell says the server is down, not that access is off.
  bool soundServerReachable = true;
};

// Asks nobody: reads both facts and the bundle identifier.
RecordingPermissionStatus recordingPermissionStatus(platform::Platform& p);
// "not_determined", "restricted", "denied", "authorized", any other value "unknown".
std::string microphoneStateName(int status);
// The summary followed by " pid=<pid> arg=<first argument, or ?>"; values go in unquoted.
std::string permissionLine(platform::Platform& p);

}  // namespace quillon::capturelib

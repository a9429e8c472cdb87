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
  // "screen_audio=... microphone=... identity=...": the line up to its process fields.
  std::string summary() const;
  std::optional<std::string> identity;
};

// Asks nobody: reads both facts and the bundle identifier.
RecordingPermissionStatus recordingPermissionStatus(platform::Platform& p);
// "not_determined", "restricted", "denied", "authorized", any other value "unknown".
std::string microphoneStateName(int status);
// The summary followed by " pid=<pid> arg=<first argument, or ?>"; values go in unquoted.
std::string permissionLine(platform::Platform& p);

}  // namespace quillon::capturelib

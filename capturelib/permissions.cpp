/*
 * Turns the platform's permission answers into the one-line status the C interface returns.
 * recordingPermissionStatus asks for screen capture, microphone status and identity, and asks
 * about the sound server only when one of the permissions is missing; summary renders these
 * fields, and permissionLine appends the process id and the first argument.
 */
#include "capturelib/permissions.h"

#include <unistd.h>

namespace quillon::capturelib {

// Any value outside 0 to 3 prints as "unknown", such as 7 in the permission-line test.
std::string microphoneStateName(int status) {
  switch (status) {
    case 0:
      return "not_determined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "authorized";
    default:
      return "unknown";
  }
}

std::string RecordingPermissionStatus::summary() const {
  // The sound_server part appears only when the server was found unreachable; otherwise the line
  // ends at identity.
  return std::string("screen_audio=") + (screenAudioAllowed ? "authorized" : "missing") +
         " microphone=" + microphoneStateName(microphoneStatus) + " identity=" + identity.value_or("none") +
         (soundServerReachable ? "" : " sound_server=unreachable");
}

RecordingPermissionStatus recordingPermissionStatus(platform::Platform& p) {
  RecordingPermissionStatus s;
  s.screenAudioAllowed = p.screenCaptureAllowed();
  s.microphoneStatus = p.microphoneAuthorization();
  s.identity = p.bundleIdentifier();
  // With both permissions in place the sound server is not asked at all and soundServerReachable
  // keeps its default.
  if (!s.screenAudioAllowed || !s.microphoneAllowed()) s.soundServerReachable = p.soundServerReachable();
  return s;
}

std::string permissionLine(platform::Platform& p) {
  const std::vector<std::string> args = p.arguments();
  // An empty argument list prints "?" so the line always ends with an arg= value.
  return recordingPermissionStatus(p).summary() + " pid=" + std::to_string(::getpid()) +
         " arg=" + (args.empty() ? std::string("?") : args.front());
}

}  // namespace quillon::capturelib

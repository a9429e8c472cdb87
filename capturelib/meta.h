#pragma once
// meta.json, the recording record: the value the recorder keeps in memory and its encoding. The
// recorder's operations that change and write it live with the recorder.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace quillon::capturelib {

struct TrackOffsets {
  std::optional<double> mic;
  std::optional<double> system;
};

struct SessionMeta {
  int schemaVersion = 1;
  std::string state = "starting";
  std::string startedAt;
  std::optional<std::string> endedAt;
  std::optional<double> durationSeconds;
  TrackOffsets trackStartOffsets;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};

// Paths of the tracks relative to the session folder, as the record names them.
inline constexpr const char* kMicTrackPath = "audio/mic.caf";
inline constexpr const char* kSystemTrackPath = "audio/system.caf";

// The file's text: keys sorted at every level, two-space indentation, "/" unescaped, empty
// optional fields left out, a final newline.
Result<std::string> encodeMeta(const SessionMeta& meta);

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string formatUtc(std::chrono::system_clock::time_point t);

}  // namespace quillon::capturelib

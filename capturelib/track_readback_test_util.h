#pragma once
// Track files read back in tests through the CAF module: the samples as written, and the status a
// reader gives such a track, derived from them (absent, empty, silent, valid).
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "core/audio/caf.h"

namespace quillon::capturelib::testing {

enum class TrackStatus { Absent, Empty, Silent, Valid };

struct TrackReadBack {
  TrackStatus Status = TrackStatus::Absent;
  std::vector<float> Samples;  // 16 kHz mono, each 16-bit value / 32,768
  int SourceRate = 0;          // 0 when the file holds no description
  int SourceChannels = 0;
  bool Truncated = false;
};

// Absent without a file, empty without a frame, valid when some 0.4 s block's mean square is above
// 1e-6 (-60 dBFS), else silent.
inline Result<TrackReadBack> LoadTrack(const std::string& path) {
  TrackReadBack t;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return t;
    return Fail(Error::FromErrno(errno, "stat " + path));
  }
  t.Status = TrackStatus::Empty;
  if (st.st_size == 0) return t;
  auto read = audio::caf::ReadTrackFile(path);
  if (!read) return Fail(read.error());
  t.SourceRate = static_cast<int>(audio::caf::kTrackDescription.sampleRate);
  t.SourceChannels = static_cast<int>(audio::caf::kTrackDescription.channelsPerFrame);
  t.Truncated = read->truncated;
  if (read->samples.empty()) return t;
  t.Samples = std::move(read->samples);
  t.Status = TrackStatus::Silent;
  constexpr std::size_t kBlock = 6400;
  for (std::size_t start = 0; start < t.Samples.size(); start += kBlock) {
    const std::size_t end = std::min(t.Samples.size(), start + kBlock);
    double sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += static_cast<double>(t.Samples[i]) * t.Samples[i];
    if (sum / static_cast<double>(end - start) > 1e-6) t.Status = TrackStatus::Valid;
  }
  return t;
}

}  // namespace quillon::capturelib::testing

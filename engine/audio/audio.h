#pragma once
// Turns one track file (CAF or RIFF/WAVE) into 32-bit float samples, mono, at 16,000 Hz, classifies
// the track, and optionally brings its speech to a target loudness. No state between calls, no
// threads.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.h"

namespace quillon::audio {

inline constexpr int kTargetRate = 16000;

enum class Status : int {
  Absent = 0,  // the file does not exist
  Empty = 1,   // the file holds no audio frame
  Silent = 2,  // frames were read, none of the 0.4 s blocks is audible
  Valid = 3,   // at least one block is audible
};

// "absent", "empty", "silent", "valid"; any other value "Status(%d)".
std::string String(Status s);

struct Track {
  std::string Path;
  audio::Status Status = audio::Status::Absent;
  std::vector<float> Samples;  // 16 kHz mono; only for silent and valid tracks
  int SourceRate = 0;          // 0 when no audio description was read
  int SourceChannels = 0;
  bool Truncated = false;  // the audio data ended irregularly
  double GainDB = 0;       // computed by Level (0 when it did not run)
  bool Leveled = false;    // the gain was applied to Samples
};

// "io", "format" or "unsupported".
using Kind = std::string_view;
inline constexpr Kind KindIO = "io";
inline constexpr Kind KindFormat = "format";
inline constexpr Kind KindUnsupported = "unsupported";

// The typed detail of every error this package returns (find it with quillon::As<audio::Error>):
// the kind, a short English detail as the message and the file. The quillon::Error's text is
// "audio: <kind>: <detail>[ (<path>)][: <system error>]" and its cause is the system error, when
// there is one.
struct ErrorTag {
  static constexpr std::string_view kTypeName = "audio.Error";
  static constexpr std::string_view kPrefix = "audio";
};
using Error = PackageError<ErrorTag>;

// Reads a track. An absent or empty file is a track, not an error.
quillon::Result<Track> Load(const std::string& path);

// Load, then Level with the same flag and target. Load errors pass through unchanged.
quillon::Result<Track> Prepare(const std::string& path, bool normalize, double target_dbfs);

// Brings a valid track's gated speech level to target_dbfs when normalize is set. Returns the gain
// in dB and whether it was applied (gains under 0.5 dB are not); updates GainDB, Samples, Leveled.
std::pair<double, bool> Level(Track& t, bool normalize, double target_dbfs);

// The gain in dB, within -20..+30, that brings the gated speech level to target_dbfs, from the mean
// squares of consecutive 6,400-sample blocks.
double GatedSpeechGainDB(std::span<const double> block_mean_squares, double target_dbfs);

}  // namespace quillon::audio

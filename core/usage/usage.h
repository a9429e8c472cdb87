#pragma once
// A summary of the recordings folder for the diagnostics: how many sessions, how recent, in which
// job states, which languages were asked for, why jobs failed, how much audio and how long the
// jobs took. Reads only what other parts wrote, changes nothing and never fails: what cannot be
// read is counted under a fallback key or left out of a figure.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/json/json.h"
#include "core/store/store.h"

namespace quillon::usage {

// At most this many sessions, the newest by id, are examined.
inline constexpr std::int64_t kMaxScanned = 2000;

struct Summary {
  std::int64_t Sessions = 0;
  std::int64_t Scanned = 0;
  std::int64_t Last7Days = 0;
  std::map<std::string, std::int64_t> States;
  std::map<std::string, std::int64_t> Languages;
  std::map<std::string, std::int64_t> Errors;
  std::int64_t Retried = 0;
  double AudioMinutes = 0;
  double LongestMinutes = 0;
  double MedianProcessSec = 0;
  double MaxProcessSec = 0;

  // {"sessions", "scanned", "last_7_days", "states", "languages", "errors", "retried",
  // "audio_minutes", "longest_minutes", "median_processing_seconds", "max_processing_seconds"}.
  json::Value JSON() const;
};

Summary Collect(std::shared_ptr<store::FS> fs, const std::string& recordings, store::Time now);

// The requested-language key of one session: a code of the recording languages (config::kLanguages),
// "other" or "unknown".
std::string language(store::FS& fs, const store::Session& s);

}  // namespace quillon::usage

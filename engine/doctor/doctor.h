#pragma once
// Diagnostic rows for the doctor window and the command-line doctor: the operating system, the
// recorder beside the engine, the recordings folder, the speech models and the summaries. A check
// never fails as an operation: every problem becomes a row with ok false and one sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "engine/models/models.h"
#include "engine/platform/platform.h"

namespace quillon::doctor {

struct Check {
  std::string ID;
  bool OK = false;
  std::string Detail;  // left out of the JSON form when empty

  json::Value JSON() const;
  friend bool operator==(const Check&, const Check&) = default;
};

// The operating-system row ("macos", the identifier the pages know) for this machine.
Check MacOS();
// The row for a given system, for tests and other platforms.
Check osRow(const platform::OSVersion& os);
// Whether quillon-capture stands executable beside the running engine.
Check Recorder();
// The same beside a given engine path (none: the path is unknown).
Check recorderBeside(const std::optional<std::string>& engine);
Check RecordingsDir(const std::string& path);
// One row per status, in the given order.
std::vector<Check> Models(const std::vector<models::Status>& statuses);
Check Summaries(const std::vector<std::string>& problems);

// "%.1f GB" from 1,000,000,000 bytes up, else "%.0f MB" (decimal units).
std::string megabytes(std::int64_t bytes);

// [{"id","ok","detail"}, ...].
json::Value JSON(const std::vector<Check>& checks);

}  // namespace quillon::doctor

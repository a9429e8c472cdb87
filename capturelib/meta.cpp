/*
 * Builds the text of meta.json from a SessionMeta and formats its timestamps. encodeMeta turns the
 * optional offsets, the warnings, the two fixed track paths and the optional end, duration and
 * error into one sorted JSON object, leaving out each optional field that is empty, and returns
 * the indented text or the marshaller's error. formatUtc gives a time point as whole UTC seconds.
 */
#include "capturelib/meta.h"

#include <fmt/format.h>

#include <ctime>

#include "common/json/json.h"

namespace quillon::capturelib {

Result<std::string> encodeMeta(const SessionMeta& meta) {
  using json::Member;
  using json::Value;
  std::vector<Member> offsets;
  // An offset gets a key only once it is set, so a track with no buffer yet has no key and a
  // failed start encodes "trackStartOffsets": {}.
  if (meta.trackStartOffsets.mic) offsets.push_back({"mic", Value::Double(*meta.trackStartOffsets.mic)});
  if (meta.trackStartOffsets.system) {
    offsets.push_back({"system", Value::Double(*meta.trackStartOffsets.system)});
  }
  std::vector<Value> warnings;
  for (const std::string& w : meta.warnings) warnings.push_back(Value::String(w));

  std::vector<Member> members = {
      {"schemaVersion", Value::Int(meta.schemaVersion)},
      {"state", Value::String(meta.state)},
      {"startedAt", Value::String(meta.startedAt)},
      {"trackStartOffsets", Value::SortedObject(std::move(offsets))},
      {"tracks", Value::SortedObject(
                     {{"mic", Value::String(kMicTrackPath)}, {"system", Value::String(kSystemTrackPath)}})},
      {"warnings", Value::Array(std::move(warnings))},
  };
  // Missing optionals add no member at all, so the text never holds null for them.
  if (meta.endedAt) members.push_back({"endedAt", Value::String(*meta.endedAt)});
  if (meta.durationSeconds) members.push_back({"durationSeconds", Value::Double(*meta.durationSeconds)});
  if (meta.error) members.push_back({"error", Value::String(*meta.error)});
  // SortedObject orders the keys at both levels, which is why schemaVersion lands after error in
  // the output; a marshalling failure comes back as the Result's error.
  return json::MarshalIndent(Value::SortedObject(std::move(members)));
}

std::string formatUtc(std::chrono::system_clock::time_point t) {
  // floor drops the fraction toward the past, so a time 999 ms past a second still prints that
  // second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the caller's tm rather than a shared one; tm_year counts from 1900 and tm_mon
  // from 0, hence the corrections below.
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace quillon::capturelib

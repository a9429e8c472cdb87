/*
 * Builds the diagnostics summary of a recordings folder by reading each session's job file,
 * metadata and transcript. Collect lists the sessions and keeps only the newest kMaxScanned of
 * them. For each kept session it tallies recency from the id, audio length from the metadata,
 * state, retries, error kind and processing time from the job file, and language from the
 * transcript. Anything missing or malformed falls into a fallback key such as "none", "other" or
 * "unknown", or is left out of a figure. All decimal figures are rounded to one decimal only at
 * the end.
 */
#include "core/usage/usage.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

#include "core/config/languages.h"

namespace quillon::usage {
namespace {

// The byte limit passed to store::ReadFile when a session's transcript is read.
constexpr std::int64_t kTranscriptLimit = 8'388'608;
// Seven days of 24 × 3600 seconds.
constexpr std::int64_t kWeekSeconds = 604'800;

struct jobFile {
  std::string state;
  std::int64_t attempts = 0;
  std::string last_error_kind;
  std::string started_at;
  std::string completed_at;
};

Status Decode(const json::Value& v, jobFile& j) {
  return json::ObjectReader(v)
      .Field("state", j.state)
      .Field("attempts", j.attempts)
      .Field("last_error_kind", j.last_error_kind)
      .Field("started_at", j.started_at)
      .Field("completed_at", j.completed_at)
      .Finish();
}

struct transcriptFile {
  std::string language_setting;
};

Status Decode(const json::Value& v, transcriptFile& t) {
  return json::ObjectReader(v).Field("language_setting", t.language_setting).Finish();
}

// Parses exactly n ASCII digits starting at `at` into out. It returns false if they run past the
// end or if any character is not a digit; out may then hold a partial value.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A session id read as the local start time "2006-01-02T15-04-05".
std::optional<store::Time> StartTime(std::string_view id) {
  int y, mo, d, h, mi, se;
  if (id.size() != 19 || !Digits(id, 0, 4, y) || id[4] != '-' || !Digits(id, 5, 2, mo) || id[7] != '-' ||
      !Digits(id, 8, 2, d) || id[10] != 'T' || !Digits(id, 11, 2, h) || id[13] != '-' ||
      !Digits(id, 14, 2, mi) || id[16] != '-' || !Digits(id, 17, 2, se)) {
    return std::nullopt;
  }
  // February is given 29 days here, and the leap-year test below rejects the 29th in other years:
  // "2024-02-29T…" passes, "2023-02-29T…" does not.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // With -1, mktime decides for itself whether daylight saving applies to this local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Only the state-file form with exactly six fractional digits and a numeric offset.
std::optional<store::Time> StampTime(std::string_view s) {
  // Each 'd' accepts any digit and '+' accepts either sign. For example, "2024-05-01T10:00:30Z"
  // fails at once because its length differs.
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddddd+dd:dd";
  if (s.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool ok = kForm[i] == 'd'   ? (s[i] >= '0' && s[i] <= '9')
                    : kForm[i] == '+' ? (s[i] == '+' || s[i] == '-')
                                      : s[i] == kForm[i];
    if (!ok) return std::nullopt;
  }
  auto t = store::ParseTime(s);
  if (!t) return std::nullopt;
  return *t;
}

bool ErrorKey(std::string_view kind) {
  // A key must be 1 to 32 characters of lowercase letters or underscores. "Disk_full",
  // "disk-full", "" and a 33-character kind are all rejected, and the caller counts them under
  // "other".
  if (kind.empty() || kind.size() > 32) return false;
  return std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Rounds half up for the non-negative figures it is given: 1.24 gives trunc(12.9)/10 = 1.2, and
// 1.25 gives trunc(13.0)/10 = 1.3.
double OneDecimal(double x) { return std::trunc(x * 10 + 0.5) / 10; }

json::Value Counts(const std::map<std::string, std::int64_t>& m) {
  std::vector<json::Member> members;
  for (const auto& [k, v] : m) members.push_back({k, json::Value::Int(v)});
  return json::Value::SortedObject(std::move(members));
}

}  // namespace

json::Value Summary::JSON() const {
  return json::Value::Object({
      {"sessions", json::Value::Int(Sessions)},
      {"scanned", json::Value::Int(Scanned)},
      {"last_7_days", json::Value::Int(Last7Days)},
      {"states", Counts(States)},
      {"languages", Counts(Languages)},
      {"errors", Counts(Errors)},
      {"retried", json::Value::Int(Retried)},
      {"audio_minutes", json::Value::Double(AudioMinutes)},
      {"longest_minutes", json::Value::Double(LongestMinutes)},
      {"median_processing_seconds", json::Value::Double(MedianProcessSec)},
      {"max_processing_seconds", json::Value::Double(MaxProcessSec)},
  });
}

std::string language(store::FS& fs, const store::Session& s) {
  auto bytes = store::ReadFile(fs, s.TranscriptFile("transcript.json"), kTranscriptLimit);
  // An unreadable transcript, one that does not decode, or one with an empty setting all give
  // "unknown". A setting not found among the configured languages gives "other".
  if (!bytes) return "unknown";
  transcriptFile t;
  if (!store::DecodeObject(*bytes, t) || t.language_setting.empty()) return "unknown";
  return config::FindLanguage(t.language_setting) != nullptr ? t.language_setting : "other";
}

Summary Collect(std::shared_ptr<store::FS> fs, const std::string& recordings, store::Time now) {
  Summary sum;
  auto listed = store::List(fs, recordings);
  // A folder that cannot be listed yields an empty summary rather than an error.
  std::vector<store::Session> sessions = listed ? std::move(*listed) : std::vector<store::Session>{};
  sum.Sessions = static_cast<std::int64_t>(sessions.size());
  const std::size_t first =
      sessions.size() > static_cast<std::size_t>(kMaxScanned) ? sessions.size() - kMaxScanned : 0;
  sum.Scanned = static_cast<std::int64_t>(sessions.size() - first);

  std::vector<double> times;
  for (std::size_t i = first; i < sessions.size(); ++i) {
    const store::Session& s = sessions[i];
    if (auto start = StartTime(s.ID)) {
      // A start time after now gives a negative difference, so it counts as recent. A start
      // exactly one week ago does not count.
      if (now - *start < std::chrono::seconds(kWeekSeconds)) ++sum.Last7Days;
    }
    if (auto meta = s.Meta(); meta && meta->meta.DurationSeconds > 0) {
      // Only positive durations are counted; for example 90 seconds adds 1.5 minutes.
      const double minutes = meta->meta.DurationSeconds / 60;
      sum.AudioMinutes += minutes;
      sum.LongestMinutes = std::max(sum.LongestMinutes, minutes);
    }
    // Stays "none" when the job file is missing or does not decode.
    std::string state = "none";
    jobFile job;
    auto bytes = store::ReadFile(*fs, s.JobPath(), 0);
    if (bytes && store::DecodeObject(*bytes, job)) {
      const bool known = job.state == "pending" || job.state == "processing" || job.state == "complete" ||
                         job.state == "failed";
      state = known ? job.state : "other";
      if (job.attempts >= 2) ++sum.Retried;
      // Only failed jobs contribute an error key, whatever their number of attempts.
      if (job.state == "failed") ++sum.Errors[ErrorKey(job.last_error_kind) ? job.last_error_kind : "other"];
      const auto started = StampTime(job.started_at);
      const auto completed = StampTime(job.completed_at);
      // Both stamps must be in the strict state-file form, and completion must come strictly after
      // the start.
      if (started && completed && *completed > *started) {
        times.push_back(std::chrono::duration<double>(*completed - *started).count());
      }
    }
    ++sum.States[state];
    // Every examined session is counted by language, whether or not it has a job file.
    ++sum.Languages[language(*fs, s)];
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    // With an even count this takes the upper middle: for times {10, 20} it picks 20.
    sum.MedianProcessSec = times[times.size() / 2];
    sum.MaxProcessSec = times.back();
  }
  // Rounding happens only after the median and maximum have been chosen from the unrounded values.
  sum.AudioMinutes = OneDecimal(sum.AudioMinutes);
  sum.LongestMinutes = OneDecimal(sum.LongestMinutes);
  sum.MedianProcessSec = OneDecimal(sum.MedianProcessSec);
  sum.MaxProcessSec = OneDecimal(sum.MaxProcessSec);
  return sum;
}

}  // namespace quillon::usage

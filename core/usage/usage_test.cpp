/*
 * Tests Collect against real session folders built in a temporary directory. Each case sets up job
 * files, transcripts and metadata to reach one branch of the counting. The tests check the totals,
 * the fallback keys, the rounding, the JSON key order, the cap on examined sessions and a missing
 * folder.
 */
#include "core/usage/usage.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/store/test_util.h"
#include "tests/fixtures/session.h"

namespace quillon::usage {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;
using store::testing::WriteText;

// The id a session started at `t` (local time) gets.
std::string IdAt(store::Time t) {
  // Formats in local time, matching how the summary reads ids as local start times. strftime
  // writes 19 characters, which fit in buf.
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return buf;
}

std::string Job(std::string_view state, int attempts, std::string_view kind, std::string_view started = "",
                std::string_view completed = "") {
  // Builds the JSON by hand, so a test can supply any state, attempt count or stamp text. The
  // optional fields are left out when they are empty.
  std::string j = R"({"schema_version": 1, "state": ")" + std::string(state) + R"(", "attempts": )" +
                  std::to_string(attempts) + R"(, "max_attempts": 3)";
  if (!kind.empty()) j += R"(, "last_error_kind": ")" + std::string(kind) + "\"";
  if (!started.empty()) j += R"(, "started_at": ")" + std::string(started) + "\"";
  if (!completed.empty()) j += R"(, "completed_at": ")" + std::string(completed) + "\"";
  return j + "}\n";
}

struct SessionCase {
  std::string id;
  std::string job = {};       // job.json text; empty: none
  std::string language = {};  // transcript language_setting; empty: no transcript
  std::string meta = {};      // meta.json text; empty: none
};

// An empty meta gives the fixture nullopt. The job file and the transcript are written only when
// their text is non-empty.
std::string Make(const std::string& root, const SessionCase& c) {
  const std::string dir =
      fixtures::MakeSession(root, c.id, {.meta = c.meta.empty() ? std::nullopt : std::optional(c.meta)});
  if (!c.job.empty()) WriteText(dir + "/.brindle/job.json", c.job);
  if (!c.language.empty()) {
    WriteText(dir + "/.brindle/transcripts/transcript.json",
              R"({"segments": [], "language_setting": ")" + c.language + "\"}");
  }
  return dir;
}

// Expected tallies: failed 5 (disk_full, upper, dash, empty, long); "none" 3 (no job, a job that
// does not parse, and the session without a job); Retried 3 for attempts 3, 2 and 2; processing
// times of 10 and 20 seconds; "unknown" language 6, counting the undecodable "[1]" transcript and
// the empty setting.
TEST(Usage, CountsEverySessionByItsFiles) {
  TempDir tmp;
  const store::Time now = std::chrono::system_clock::now();
  const std::string t0 = "2024-05-01T10:00:00.000000+00:00";
  const std::vector<SessionCase> sessions = {
      // Recent: 6 days 23 hours ago counts, exactly 7 days ago does not; a start in the future does.
      {IdAt(now - 6 * 24h - 23h), Job("complete", 1, "", t0, "2024-05-01T10:00:10.000000+00:00"), "en",
       R"({"durationSeconds": 90})"},
      {IdAt(now - 7 * 24h), Job("failed", 3, "disk_full"), "de", R"({"durationSeconds": 0})"},
      {IdAt(now + 1h), Job("retrying", 2, ""), "", R"({"durationSeconds": -5})"},
      // Ids that are not start times are never recent.
      {"a-failed-upper", Job("failed", 1, "Disk_full"), "auto"},
      {"b-failed-dash", Job("failed", 1, "disk-full"), "it"},
      {"c-failed-empty", Job("failed", 1, ""), "fr"},
      {"d-failed-long", Job("failed", 1, std::string(33, 'k')), "es"},
      // No job.json, an unreadable one, an unknown state.
      {"e-no-job", "", "", R"({"durationSeconds": 600.04})"},
      {"f-bad-job", "{not json", ""},
      {"g-processing", Job("processing", 2, "", t0, "2024-05-01T10:00:20.000000+00:00"), ""},
      // A "Z" stamp is not the state-file form: no processing time.
      {"h-z-stamp", Job("pending", 0, "", t0, "2024-05-01T10:00:30Z"), ""},
  };
  for (const SessionCase& c : sessions) Make(tmp.path(), c);
  // A transcript that cannot be decoded and an empty language.
  WriteText(tmp / "e-no-job/.brindle/transcripts/transcript.json", "[1]");
  // Created without a transcript, which is written right after with an empty language_setting.
  Make(tmp.path(), {"i-empty-language", "", ""});
  WriteText(tmp / "i-empty-language/.brindle/transcripts/transcript.json", R"({"language_setting": ""})");

  const Summary s = Collect(std::make_shared<store::OSFS>(), tmp.path(), now);
  EXPECT_EQ(s.Sessions, 12);
  EXPECT_EQ(s.Scanned, 12);
  // Counts the session 6 days 23 hours ago and the one an hour in the future.
  EXPECT_EQ(s.Last7Days, 2);
  EXPECT_EQ(
      s.States,
      (std::map<std::string, std::int64_t>{
          {"complete", 1}, {"failed", 5}, {"other", 1}, {"none", 3}, {"processing", 1}, {"pending", 1}}));
  // Of the five failed jobs, only "disk_full" is a valid key; the other four fall under "other".
  EXPECT_EQ(s.Errors, (std::map<std::string, std::int64_t>{{"disk_full", 1}, {"other", 4}}));
  EXPECT_EQ(s.Languages,
            (std::map<std::string, std::int64_t>{
                {"en", 1}, {"other", 1}, {"auto", 1}, {"it", 1}, {"fr", 1}, {"es", 1}, {"unknown", 6}}));
  EXPECT_EQ(s.Retried, 3);
  // 90 s gives 1.5 minutes and 600.04 s gives about 10.000667, for a total of about 11.500667
  // before rounding. The 0 and -5 durations are not counted.
  EXPECT_EQ(s.AudioMinutes, 11.5);  // 1.5 + 10.0007
  EXPECT_EQ(s.LongestMinutes, 10.0);
  EXPECT_EQ(s.MedianProcessSec, 20.0);  // of 10 and 20: the upper middle
  EXPECT_EQ(s.MaxProcessSec, 20.0);
}

TEST(Usage, RoundsToOneDecimalAndWritesItsKeysInOrder) {
  TempDir tmp;
  Make(tmp.path(),
       {"a", Job("complete", 1, "", "2024-05-01T10:00:00.000000+00:00", "2024-05-01T10:00:01.240000+00:00")});
  Make(tmp.path(),
       {"b", Job("complete", 1, "", "2024-05-01T10:00:00.000000+00:00", "2024-05-01T10:00:01.250000+00:00")});
  const Summary s = Collect(std::make_shared<store::OSFS>(), tmp.path(), std::chrono::system_clock::now());
  // Raw times are 1.24 and 1.25. The median is the upper one, 1.25, which rounds half up to 1.3;
  // 1.24 alone would give 1.2.
  EXPECT_EQ(s.MedianProcessSec, 1.3);
  EXPECT_EQ(s.MaxProcessSec, 1.3);
  Summary one;
  one.Sessions = 1;
  one.States["none"] = 1;
  one.MaxProcessSec = 1.2;
  // Keys come out in the order JSON() lists them, not sorted. Zero figures are written as 0, and
  // empty maps as {}.
  EXPECT_EQ(one.JSON().Encode(),
            R"({"sessions":1,"scanned":0,"last_7_days":0,"states":{"none":1},"languages":{},"errors":{},)"
            R"("retried":0,"audio_minutes":0,"longest_minutes":0,"median_processing_seconds":0,)"
            R"("max_processing_seconds":1.2})");
}

TEST(Usage, ExaminesOnlyTheNewest2000) {
  TempDir tmp;
  // Layout-2 sessions: one folder and one file each.
  for (int i = 0; i < 2100; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "s%04d", i);
    WriteText(tmp / (std::string(id) + "/session.json"), "{}");
  }
  // Only the oldest carries a job: it is not examined.
  WriteText(tmp / "s0000/job.json", Job("failed", 2, "disk_full"));
  // Ids s0000 to s2099 sort oldest first, so the first 100 are skipped. This includes s0000 with
  // its failed job, which is why Errors and Retried stay empty.
  const Summary s = Collect(std::make_shared<store::OSFS>(), tmp.path(), std::chrono::system_clock::now());
  EXPECT_EQ(s.Sessions, 2100);
  EXPECT_EQ(s.Scanned, 2000);
  EXPECT_EQ(s.States, (std::map<std::string, std::int64_t>{{"none", 2000}}));
  EXPECT_TRUE(s.Errors.empty());
  EXPECT_EQ(s.Retried, 0);
}

TEST(Usage, MissingFolderIsEmpty) {
  // The list fails, so every count stays at its zero value; the time passed as now does not
  // matter.
  const Summary s = Collect(std::make_shared<store::OSFS>(), "/nonexistent/recordings", {});
  EXPECT_EQ(s.Sessions, 0);
  EXPECT_TRUE(s.States.empty());
}

}  // namespace
}  // namespace quillon::usage

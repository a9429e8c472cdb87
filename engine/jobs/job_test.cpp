/*
 * Tests for the job record and its helpers. RecordTest builds one layout-2 session in a temporary
 * folder, so readJob and writeJob work on a real .brindle/job.json. The record tests check which
 * bodies are refused, always as a store::UnreadableError naming job.json, and which odd bodies are
 * accepted. They also check that a write after a read keeps unknown keys, when newJob carries
 * options, and that layout 1 sessions are never written. The free tests cover classify and
 * SaveError, the notification payload encodings and DefaultBackoff.
 */
#include "engine/jobs/job.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/jobs/manager.h"
#include "core/store/test_util.h"

namespace quillon::jobs {
namespace {

using namespace std::chrono_literals;
using store::testing::ReadText;
using store::testing::TempDir;
using store::testing::WriteText;

// Each test starts from a session whose session.json has schema_version 2, opened through the real
// OS file system, so that writes are allowed and go under .brindle.
class RecordTest : public ::testing::Test {
 protected:
  RecordTest() {
    WriteText(dir / "s1/.brindle/session.json", R"({"schema_version":2,"id":"s1"})");
    session = *store::Open(std::make_shared<store::OSFS>(), dir / "s1");
  }
  std::string JobFile() { return dir / "s1/.brindle/job.json"; }

  TempDir dir;
  store::Session session;
};

// Every body overwrites the same job.json and is read back. An accepted body comes back with
// SchemaVersion 1, even one that said 0. Attempts above max_attempts (5 of 3) is accepted, but
// max_attempts 0 or negative attempts are "bad counters". A string counter is refused without a
// checked cause.
TEST_F(RecordTest, ReadRefusesBadRecordsAndAcceptsOddButValidOnes) {
  const std::string base = R"("state":"pending","attempts":0,"max_attempts":3)";
  struct Case {
    std::string body;
    bool ok;
    std::string cause;  // text of the cause below "store: job.json is unreadable"
  };
  const Case cases[] = {
      {"{" + base + "}", true, ""},
      {R"({"schema_version":0,)" + base + "}", true, ""},
      {R"({"schema_version":2,)" + base + "}", false, "store: file is newer than this engine understands"},
      {R"({"state":"queued","attempts":0,"max_attempts":3})", false, "bad state"},
      {R"({"state":"pending","attempts":0,"max_attempts":0})", false, "bad counters"},
      {R"({"state":"pending","attempts":-1,"max_attempts":3})", false, "bad counters"},
      {R"({"state":"pending","attempts":5,"max_attempts":3})", true, ""},
      {R"({"state":"pending","attempts":"1","max_attempts":3})", false, ""},
      {"[1]", false, "not an object"},
      {"{" + base + "} {}", false, "trailing data"},
  };
  for (const auto& c : cases) {
    WriteText(JobFile(), c.body);
    auto r = readJob(session);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().Text();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->SchemaVersion, 1) << c.body;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    const auto* ue = As<store::UnreadableError>(r.error());
    ASSERT_NE(ue, nullptr) << c.body;
    EXPECT_EQ(ue->File, "job.json");
    // An empty cause means only the error type and file name are checked, not the wrapped text.
    if (!c.cause.empty()) {
      ASSERT_NE(r.error().Cause(), nullptr);
      EXPECT_EQ(r.error().Cause()->Text(), c.cause) << c.body;
    }
  }
}

// With no job.json at all, readJob succeeds and returns nullopt rather than an error.
TEST_F(RecordTest, MissingFileIsNoRecord) {
  auto r = readJob(session);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

// The input puts the unknown keys "zeta" and "alpha" around the known ones. On writing,
// schema_version is raised to 1 and last_error is written as null although it was absent. The
// known keys come in their fixed order, followed by the unknown keys sorted by name. Their values,
// including the number text 2.50 and the unescaped "<", come out as they were read.
TEST_F(RecordTest, RoundTripKeepsUnknownKeysAfterTheKnownOnes) {
  WriteText(JobFile(), R"({"zeta": {"a": [1, 2.50]}, "schema_version": 0, "state": "pending",
    "progress": {"phase": "queued", "fraction": 0, "detail": "d", "indeterminate": false},
    "attempts": 1, "max_attempts": 3, "created_at": "c", "updated_at": "u",
    "options": {"language": "de"}, "alpha": "x<y"})");
  auto r = readJob(session);
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_TRUE(writeJob(session, **r).has_value());
  EXPECT_EQ(ReadText(JobFile()), R"({
  "schema_version": 1,
  "state": "pending",
  "progress": {
    "phase": "queued",
    "fraction": 0,
    "detail": "d",
    "indeterminate": false
  },
  "attempts": 1,
  "max_attempts": 3,
  "created_at": "c",
  "updated_at": "u",
  "last_error": null,
  "options": {
    "language": "de"
  },
  "alpha": "x<y",
  "zeta": {
    "a": [
      1,
      2.50
    ]
  }
}
)");
}

// With default options, newJob leaves Options unset, so the compact JSON has no "options" key. It
// shows the queued progress snapshot, zero attempts and the same instant for created_at and
// updated_at.
TEST_F(RecordTest, NewJobCarriesOptionsOnlyWhenSet) {
  const auto t = store::Time{} + 1'700'000'000s;
  Job bare = newJob(t, 3, {});
  EXPECT_FALSE(bare.Options.has_value());
  EXPECT_EQ(
      *bare.MarshalJSON(),
      R"({"schema_version":1,"state":"pending","progress":{"phase":"queued","fraction":0,"detail":"Waiting for the transcription worker","indeterminate":false},"attempts":0,"max_attempts":3,"created_at":"2023-11-14T22:13:20.000000+00:00","updated_at":"2023-11-14T22:13:20.000000+00:00","last_error":null})");
  store::CaptureOptions o;
  o.NumSpeakers = 2;
  Job with = newJob(t, 3, o);
  ASSERT_TRUE(with.Options.has_value());
  EXPECT_EQ(with.Options->NumSpeakers, 2);
}

// A folder holding only meta.json opens as layout 1. writeJob refuses it with ErrReadOnly instead
// of creating .brindle there.
TEST_F(RecordTest, LayoutOneIsNeverWritten) {
  WriteText(dir / "old/meta.json", "{}");
  auto old = *store::Open(std::make_shared<store::OSFS>(), dir / "old");
  ASSERT_EQ(old.Layout, 1);
  auto st = writeJob(old, newJob(store::Time{}, 3, {}));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), store::ErrReadOnly));
}

// classify looks through wrapping. A jobs::Error keeps its own kind and message. An unreadable
// store file and a path escaping the session both become session_unreadable, each with its own
// sentence. Anything else is internal_error with a short tag: "errno" for a system error, "nil"
// for a null pointer.
TEST(Classify, KindsThroughTheChain) {
  const quillon::Error wrapped_job =
      quillon::Error::Wrap("worker", jobs::Error{"model_missing", "No model."});
  const quillon::Error unreadable = store::Unreadable("session.json", quillon::Error("eof"));
  const quillon::Error escapes = quillon::Error::Wrap("tracks", store::ErrEscapes);
  const quillon::Error plain = quillon::Error::FromErrno(EIO, "read");
  struct Case {
    const quillon::Error* err;
    std::string kind, message;
  };
  const Case cases[] = {
      {&wrapped_job, "model_missing", "No model."},
      {&unreadable, "session_unreadable", "A state file of this session cannot be read."},
      {&escapes, "session_unreadable", "A path in this session points outside it."},
      {&plain, "internal_error", "The attempt failed (errno)"},
      {nullptr, "internal_error", "The attempt failed (nil)"},
  };
  for (const auto& c : cases) {
    auto [kind, message] = classify(c.err);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
  }
}

// The deep case shows that SaveError keeps looking past the first system error in the chain (EIO)
// and finds EDQUOT below it, which counts as disk_full just as ENOSPC does.
TEST(Classify, DiskFullAndSaveErrors) {
  const quillon::Error enospc = quillon::Error::Wrap("save", quillon::Error::FromErrno(ENOSPC, "write"));
  // A chain whose first system error is not the disk-full one.
  const quillon::Error deep = quillon::Error(
      "outer", quillon::Error::With(Errno{EIO}, "io", quillon::Error::FromErrno(EDQUOT, "write")));
  EXPECT_EQ(SaveError(&deep).Kind, "disk_full");
  EXPECT_EQ(SaveError(&enospc).Kind, "disk_full");
  const quillon::Error other("x");
  EXPECT_EQ(SaveError(&other).Message, "Could not save the transcript (error)");
  EXPECT_EQ(SaveError(nullptr).Message, "Could not save the transcript (nil)");
}

TEST(Payloads, SettledAndUpdateEncodings) {
  EXPECT_EQ(Encode(Settled{"s", "complete", 1, 3, "", ""}).Encode(),
            R"({"session_id":"s","outcome":"complete","attempts":1,"max_attempts":3})");
  EXPECT_EQ(
      Encode(Update{"s", "retrying", 1, 3, Progress{"retrying", 0.5, "<x>", false}}).Encode(),
      R"({"session_id":"s","state":"retrying","attempts":1,"max_attempts":3,"progress":{"phase":"retrying","fraction":0.5,"detail":"\u003cx\u003e","indeterminate":false}})");
  Job j = newJob(store::Time{}, 3, {});
  j.Progress.Phase = "retrying";
  EXPECT_EQ(ReportedState(j), "retrying");
}

// Attempt 1 or less gives 5 s, and each further attempt doubles it: attempt 6 gives 5·2^5 = 160 s.
// Attempt 7 would give 320 s and is capped at 300 s.
TEST(Backoff, DoublesFromFiveSecondsUpToFiveMinutes) {
  const std::pair<std::int64_t, store::Duration> cases[] = {{-3, 5s},  {0, 5s},   {1, 5s},    {2, 10s},
                                                            {6, 160s}, {7, 300s}, {100, 300s}};
  for (auto [n, want] : cases) EXPECT_EQ(DefaultBackoff(n), want) << n;
}

}  // namespace
}  // namespace quillon::jobs

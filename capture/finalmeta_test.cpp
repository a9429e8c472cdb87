/*
 * Tests the end-of-recording bookkeeping. cafSeconds reads a CAF file's audio length from its
 * headers alone. trackShort decides whether a track falls short of the recording. A Recorder
 * finishes meta.json and adds warnings about short tracks. The fixture builds that Recorder over
 * the real file system, a manual clock and a fixed free-space answer, creates one session, and
 * writes track files into the session's audio folder. Each test writes meta.json directly, then
 * reads it back as text or through Session::Meta, and checks failures by error text and by logged
 * event names.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "capture/fakes_test.h"
#include "capture/recorder.h"
#include "tests/fixtures/audio_fixture.h"

namespace quillon::capture {
namespace {

using namespace std::chrono_literals;
using store::testing::ReadText;
using store::testing::WriteText;

TEST(CafSecondsTest, LengthFromHeadersOnly) {
  store::testing::TempDir t;
  const auto samples = fixtures::Silence(160'000);  // 10 s at 16 kHz, 16-bit: 320,000 audio bytes
  fixtures::Format stereo;
  stereo.channels = 2;
  fixtures::Format not_pcm;
  not_pcm.caf_format_id = "aac ";
  fixtures::Format two_frames;
  two_frames.caf_frames_per_packet = 2;
  struct Case {
    std::string name, bytes;
    double seconds;
    std::string error;
  };
  const fixtures::Format mono;
  // Builds a CAF in the given format and layout over the shared ten seconds of silence, so every
  // case holds the same 320,000 audio bytes.
  auto caf = [&](const fixtures::Format& f, fixtures::Layout l = {}) {
    return fixtures::MakeCAF(f, samples, l).bytes;
  };
  fixtures::Layout unknown, too_large, data_first, extra;
  unknown.data_size = fixtures::DataSize::kUnknown;
  too_large.data_size = fixtures::DataSize::kTooLarge;
  data_first.data_before_description = true;
  extra.extra_chunk = 100;
  extra.trailing_chunk = true;
  const std::string exact = caf(mono);
  // Puts a "free" chunk right after the 8-byte file header, with its size field set to eight 0xff
  // bytes. The parser must reject a chunk of unknown length that comes before the data chunk.
  std::string free_minus_one =
      exact.substr(0, 8) + std::string("free") + std::string(8, '\xff') + exact.substr(8);
  // Keeps only the bytes up to the end of the description chunk, so the file has no data chunk;
  // that reads as 0 seconds, not as an error.
  std::string desc_only = exact.substr(0, fixtures::MakeCAF(mono, samples).description_end);
  // Worked numbers: mono 16-bit at 16 kHz is 32,000 bytes per second, so cutting 32,000 bytes
  // leaves 9 s. The same 320,000 bytes read as two-channel packets give 5 s.
  const std::vector<Case> cases = {
      {"declared size", exact, 10, ""},
      {"size -1 runs to the end", caf(mono, unknown), 10, ""},
      {"a size beyond the file: the file wins", caf(mono, too_large), 10, ""},
      {"cut inside the audio", exact.substr(0, exact.size() - 32'000), 9, ""},
      {"other chunks around", caf(mono, extra), 10, ""},
      {"two channels per packet", caf(stereo), 5, ""},
      {"no data chunk", desc_only, 0, ""},
      {"empty", "", 0, "capture: not a CAF file"},
      {"not CAF", "RIFF" + exact.substr(4), 0, "capture: not a CAF file"},
      {"data before desc", caf(mono, data_first), 0, "capture: CAF data before its description"},
      {"not linear PCM", caf(not_pcm), 0, "capture: CAF format not linear PCM"},
      {"two frames per packet", caf(two_frames), 0, "capture: CAF format not linear PCM"},
      {"description cut short", exact.substr(0, 30), 0, "capture: CAF description cut short"},
      {"chunk of unknown length first", free_minus_one, 0,
       "capture: CAF chunk of unknown length before the data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so no case can see another's bytes.
    WriteText(t / "a.caf", c.bytes);
    auto s = cafSeconds(t / "a.caf");
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_DOUBLE_EQ(*s, c.seconds);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  // A file that does not exist gives a store not-exist error, which callers can tell apart from
  // the CAF format errors above.
  auto missing = cafSeconds(t / "missing.caf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(store::IsNotExist(missing.error()));
}

// Going by the cases, the gap between the recording after the offset and the track must exceed
// both 10 s and 5%. At 100 s, a gap of 11 is short, 10 is not. At 1000 s, a gap of 51 is short, 49
// is not. With offset 30, 65 s leaves a gap of 5. An offset past the recording, or an empty
// recording, is never short.
TEST(TrackShortTest, MoreThanTenSecondsAndFivePercent) {
  struct Case {
    double recording, offset, track;
    bool is_short;
  };
  const std::vector<Case> cases = {
      {100, 0, 89, true},    {100, 0, 91, false},  {100, 0, 90, false},
      {1000, 0, 951, false}, {1000, 0, 949, true}, {100, 30, 65, false},
      {100, 30, 59, true},   {5, 10, 0, false},    {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trackShort(c.recording, c.offset, c.track), c.is_short)
        << c.recording << " " << c.offset << " " << c.track;
  }
}

class FinalMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.FS = fs;
    cfg.Clock = clock;
    cfg.Source = std::make_shared<testing::FakeSource>();
    // 125,957 bytes, which the meta-failure log reports as free_kb 123, rounded down.
    cfg.FreeBytes = [](const std::string&) -> Result<std::uint64_t> { return 123 * 1024 + 5; };
    cfg.Log = logs.Logger();
    rec = std::make_unique<Recorder>(std::move(cfg));
    auto s = store::CreateSession(fs, *clock, t / "rec", "0.3.0", {});
    ASSERT_TRUE(s);
    sess = *s;
  }
  std::string Meta() const { return sess.MetaPath(); }
  // Writes audio/<name>.caf as a capture track of seconds × 16,000 silent samples; for example, 80
  // s gives 1,280,000 samples.
  void Track(const std::string& name, double seconds) {
    std::filesystem::create_directories(sess.Dir + "/audio");
    ASSERT_TRUE(fixtures::WriteFile(
        sess.Dir + "/audio/" + name + ".caf",
        fixtures::MakeCaptureTrack(fixtures::Silence(static_cast<std::size_t>(seconds * 16000))).bytes));
  }

  store::testing::TempDir t;
  std::shared_ptr<store::FS> fs = std::make_shared<store::OSFS>();
  std::shared_ptr<store::ManualClock> clock =
      std::make_shared<store::ManualClock>(*store::ParseTime("2026-03-05T10:30:00.5Z"));
  testing::LogLines logs;
  std::unique_ptr<Recorder> rec;
  store::Session sess;
};

TEST_F(FinalMetaTest, FinishesARecordingMeta) {
  WriteText(Meta(), R"({"startedAt":"2026-03-05T10:00:00Z","state":"recording","zeta":{"b": 1,"a":[2.50]},
    "warnings":["Recording stopped: the disk is almost full."],"schemaVersion":1,"state":"recording"})");
  // The clock reads 10:30:00.5 and startedAt is 10:00:00, so durationSeconds is 1800.5, while
  // endedAt is written without the fraction. The expected text below shows the rest of the
  // rewrite. The top-level keys come out sorted and the duplicate "state" collapses to one. The
  // nested "b" stays before "a", and 2.50 keeps its spelling. A warning that is already present is
  // not added again.
  EXPECT_TRUE(rec->finishMeta(sess, "Recording stopped: the disk is almost full.", 1024));
  EXPECT_EQ(ReadText(Meta()), R"({
  "durationSeconds": 1800.5,
  "endedAt": "2026-03-05T10:30:00Z",
  "schemaVersion": 1,
  "startedAt": "2026-03-05T10:00:00Z",
  "state": "recorded",
  "warnings": [
    "Recording stopped: the disk is almost full."
  ],
  "zeta": {
    "b": 1,
    "a": [
      2.50
    ]
  }
}
)");
  // Final already: nothing is written.
  WriteText(Meta(), R"({"state":"recorded","warnings":[]})");
  // A meta already in "recorded" counts as done: the call succeeds and the file's bytes stay as
  // they were.
  EXPECT_TRUE(rec->finishMeta(sess, "Recording stopped: the computer went to sleep.", 1024));
  EXPECT_EQ(ReadText(Meta()), R"({"state":"recorded","warnings":[]})");
  // Another state, or no object: left alone.
  for (const char* text : {R"({"state":"recording_failed"})", "[1]", "{"}) {
    WriteText(Meta(), text);
    EXPECT_FALSE(rec->finishMeta(sess, "x", 1024)) << text;
    EXPECT_EQ(ReadText(Meta()), text);
  }
  // A malformed warnings list is replaced; an unusable start leaves the duration alone.
  WriteText(Meta(), R"({"state":"recording","startedAt":"yesterday","durationSeconds":3,"warnings":"x"})");
  EXPECT_TRUE(rec->finishMeta(sess, "Stop.", 0));
  auto m = sess.Meta();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->meta.Warnings, std::vector<std::string>{"Stop."});
  EXPECT_EQ(m->meta.DurationSeconds, 3);
}

TEST_F(FinalMetaTest, UnreadableMetaIsRetriedThenReported) {
  const auto t0 = std::chrono::steady_clock::now();
  // Takes at least 1.25 s of wall time, because the read is retried before the call gives up.
  // Exactly one capture.final_meta_not_written event follows, carrying free_kb 123 and the 1024
  // reserve passed in.
  EXPECT_FALSE(rec->finishMeta(sess, "", 1024));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1250ms);
  auto lines = logs.Events("capture.final_meta_not_written");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"free_kb\":123,\"reserve_kb\":1024"), std::string::npos) << lines[0];
}

TEST_F(FinalMetaTest, ShortTracksAreWarnedAbout) {
  const std::string mic = "The microphone track is shorter than the recording; part of it may be missing.";
  const std::string sys = "The system audio track is shorter than the recording; part of it may be missing.";
  struct Case {
    std::string name, meta;
    std::optional<double> mic_s, sys_s;
    std::vector<std::string> warnings;
  };
  // Warnings are added only when the meta is "recorded" and has a duration. They follow existing
  // warnings, microphone before system. A track's start offset from trackStartOffsets shortens the
  // time it must cover: system at offset 30 with 65 s leaves a gap of 5. A track that is absent is
  // skipped.
  const std::vector<Case> cases = {
      {"both short, microphone first",
       R"({"state":"recorded","durationSeconds":100,"warnings":["w"]})",
       80,
       80,
       {"w", mic, sys}},
      {"long enough", R"({"state":"recorded","durationSeconds":100})", 91, 95, {}},
      {"late system start",
       R"({"state":"recorded","durationSeconds":100,"trackStartOffsets":{"system":30}})",
       91,
       65,
       {}},
      {"a missing track is no warning",
       R"({"state":"recorded","durationSeconds":100})",
       std::nullopt,
       10,
       {sys}},
      {"not recorded", R"({"state":"recording","durationSeconds":100})", 1, 1, {}},
      {"no duration", R"({"state":"recorded"})", 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the tracks of the previous case, so a track is present only when this case writes it.
    std::filesystem::remove_all(sess.Dir + "/audio");
    WriteText(Meta(), c.meta);
    if (c.mic_s) Track("mic", *c.mic_s);
    if (c.sys_s) Track("system", *c.sys_s);
    rec->checkTracks(sess);
    auto m = sess.Meta();
    ASSERT_TRUE(m);
    if (c.warnings.empty()) {
      // With nothing to warn about, the file keeps its exact bytes, which shows checkTracks did
      // not rewrite it.
      EXPECT_EQ(ReadText(Meta()), c.meta);
    } else {
      EXPECT_EQ(m->meta.Warnings, c.warnings);
    }
  }
  // The first track_short event comes from the first case's microphone track and logs its 80 s
  // against the 100 s recording.
  EXPECT_NE(
      logs.Events("capture.track_short").at(0).find("\"track\":\"mic\",\"track_s\":80,\"recording_s\":100"),
      std::string::npos);
  // A track that is not a CAF is logged, never shown to the user.
  WriteText(Meta(), R"({"state":"recorded","durationSeconds":100})");
  WriteText(sess.Dir + "/audio/mic.caf", "not audio");
  rec->checkTracks(sess);
  EXPECT_EQ(logs.Events("capture.track_unreadable").size(), 1u);
  // meta.json that cannot be written: nothing changes, the failure is logged.
  Config cfg;
  // A file system that refuses writes under the temp folder, so the warning for the 1 s microphone
  // track cannot be saved.
  cfg.FS = store::ReadOnly(fs, {t.path()});
  cfg.Source = std::make_shared<testing::FakeSource>();
  cfg.Log = logs.Logger();
  Recorder read_only(std::move(cfg));
  WriteText(Meta(), R"({"state":"recorded","durationSeconds":100})");
  Track("mic", 1);
  read_only.checkTracks(sess);
  // The failed write leaves meta.json unchanged and logs a single capture.meta_warning_failed
  // event.
  EXPECT_EQ(ReadText(Meta()), R"({"state":"recorded","durationSeconds":100})");
  EXPECT_EQ(logs.Events("capture.meta_warning_failed").size(), 1u);
}

}  // namespace
}  // namespace quillon::capture

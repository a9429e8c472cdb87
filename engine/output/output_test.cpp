// The transcript files byte for byte on a small transcript, and where and in which order the
// writer puts them.
#include "engine/output/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/store/test_util.h"
#include "tests/fixtures/session.h"

namespace quillon::output {
namespace {

using store::testing::ReadText;
using store::testing::TempDir;
using store::testing::WriteText;
namespace fs = std::filesystem;

// Exercises every rule at once: padded text to trim, two consecutive REMOTE_01 segments to merge,
// a speakerless segment shown as UNKNOWN, and a word without probability. It also has a
// diarization turn ending before it starts, warnings with unescaped markup, and a detected
// language differing from the setting.
pipeline::Transcript sample() {
  pipeline::Transcript t;
  t.Source = "2024-05-01T10-00-00";
  t.Model = "whisper-large-v3-turbo-q5_0";
  t.Language = "en,it";
  t.LanguageProbability = 0.8125;
  t.Duration = 65.5;
  t.Segments = {
      {0.5, 2.25, " Hello there. ", "ME", "mic", {{0.5, 1.0, " Hello", 0.9}, {1.1, 2.25, " there.", {}}}},
      {2.0, 4.0, "Hi <b>&</b>", "REMOTE_01", "system", {}},
      {4.5, 6.0, "Second part", "REMOTE_01", "system", {}},
      {61.0, 65.5, "Ciao", "", "mic", {}},
  };
  // The second turn ends before it starts and has no speaker, so RTTM prints a 0.000 duration and
  // REMOTE.
  t.Diarization = {{2.0, 6.0, "REMOTE_01"}, {6.0, 5.0, ""}};
  t.Warnings = {"No <speech> & stuff", "Second"};
  t.LanguageSetting = "en";
  t.Diarized = true;
  t.RawSystemTurns = {{1.5, 5.5, 0}};
  return t;
}

// The smallest transcript: no language, segments, warnings or diarization.
pipeline::Transcript empty() {
  pipeline::Transcript t;
  t.Source = "s";
  t.Model = "m";
  t.LanguageSetting = "auto";
  return t;
}

// The turn formats trim text and merge the two REMOTE_01 segments into one turn from 2.000 to
// 6.000, while SRT, TXT and JSON keep each segment. The JSON keeps the untrimmed text and the
// empty speaker, and prints whole numbers such as 1 and 2 without a fraction.
TEST(Formats, EveryFileOfASmallTranscript) {
  const pipeline::Transcript t = sample();
  EXPECT_EQ(Markdown(t), R"(# Transcript
- Source: `2024-05-01T10-00-00`
- Model: `whisper-large-v3-turbo-q5_0`
- Language: `en,it`
- Duration: `00:01:05.500`

> **Warning:** No <speech> & stuff

> **Warning:** Second

## Conversation

**ME** · 00:00:00.500–00:00:02.250

Hello there.

**REMOTE_01** · 00:00:02.000–00:00:06.000

Hi <b>&</b> Second part

**UNKNOWN** · 00:01:01.000–00:01:05.500

Ciao
)");
  EXPECT_EQ(Speakers(t), R"([Quillon] No <speech> & stuff
[Quillon] Second

[00:00:00.500 - 00:00:02.250] ME: Hello there.
[00:00:02.000 - 00:00:06.000] REMOTE_01: Hi <b>&</b> Second part
[00:01:01.000 - 00:01:05.500] UNKNOWN: Ciao
)");
  EXPECT_EQ(TXT(t), R"([Quillon] No <speech> & stuff
[Quillon] Second

Hello there.
Hi <b>&</b>
Second part
Ciao
)");
  EXPECT_EQ(SRT(t), R"(1
00:00:00,500 --> 00:00:02,250
Hello there.

2
00:00:02,000 --> 00:00:04,000
Hi <b>&</b>

3
00:00:04,500 --> 00:00:06,000
Second part

4
00:01:01,000 --> 00:01:05,500
Ciao
)");
  EXPECT_EQ(RTTM(t.Source, t.Diarization),
            "SPEAKER 2024-05-01T10-00-00 1 2.000 4.000 <NA> <NA> REMOTE_01 <NA> <NA>\n"
            "SPEAKER 2024-05-01T10-00-00 1 6.000 0.000 <NA> <NA> REMOTE <NA> <NA>\n");
  auto js = JSON(t);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, R"({
  "source": "2024-05-01T10-00-00",
  "model": "whisper-large-v3-turbo-q5_0",
  "language": "en,it",
  "language_probability": 0.8125,
  "duration": 65.5,
  "segments": [
    {
      "start": 0.5,
      "end": 2.25,
      "text": " Hello there. ",
      "speaker": "ME",
      "track": "mic",
      "words": [
        {
          "start": 0.5,
          "end": 1,
          "word": " Hello",
          "probability": 0.9
        },
        {
          "start": 1.1,
          "end": 2.25,
          "word": " there.",
          "probability": null
        }
      ]
    },
    {
      "start": 2,
      "end": 4,
      "text": "Hi <b>&</b>",
      "speaker": "REMOTE_01",
      "track": "system",
      "words": null
    },
    {
      "start": 4.5,
      "end": 6,
      "text": "Second part",
      "speaker": "REMOTE_01",
      "track": "system",
      "words": null
    },
    {
      "start": 61,
      "end": 65.5,
      "text": "Ciao",
      "speaker": "",
      "track": "mic",
      "words": null
    }
  ],
  "diarization": [
    {
      "start": 2,
      "end": 6,
      "speaker": "REMOTE_01"
    },
    {
      "start": 6,
      "end": 5,
      "speaker": ""
    }
  ],
  "warnings": [
    "No <speech> & stuff",
    "Second"
  ],
  "language_setting": "en",
  "schema_version": 2
}
)");
}

// SRT of nothing is an empty string, while TXT, Speakers and RTTM still end in a newline. In the
// JSON, segments stay an empty array but diarization and warnings become null.
TEST(Formats, EmptyTranscript) {
  const pipeline::Transcript t = empty();
  EXPECT_EQ(Speakers(t), "\n");
  EXPECT_EQ(TXT(t), "\n");
  EXPECT_EQ(SRT(t), "");
  EXPECT_EQ(RTTM("s", {}), "\n");
  EXPECT_EQ(Markdown(t),
            "# Transcript\n- Source: `s`\n- Model: `m`\n- Duration: `00:00:00.000`\n\n## Conversation\n");
  EXPECT_EQ(*JSON(t), R"({
  "source": "s",
  "model": "m",
  "language": null,
  "language_probability": null,
  "duration": 0,
  "segments": [],
  "diarization": null,
  "warnings": null,
  "language_setting": "auto",
  "schema_version": 2
}
)");
}

// Same-speaker segments 600 s apart still form one turn.
TEST(Formats, TurnsJoinAcrossLongPauses) {
  pipeline::Transcript t = empty();
  t.Segments = {{1, 2, "first", "ME", "mic", {}}, {602, 603, " second ", "ME", "mic", {}}};
  EXPECT_EQ(Speakers(t), "[00:00:01.000 - 00:10:03.000] ME: first second\n");
}

// 59.9996 s rounds to 60000 ms and carries into the minute. NaN, infinities and negatives print
// zero, and 1e300 and 9.3e15 are both held at 9e15 s, 2500000000000 hours.
TEST(FormatTimestamp, RoundsHalfToEvenAndHoldsOutsideValuesInRange) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char* sep;
    const char* want;
  } cases[] = {
      {3723.4567, ".", "01:02:03.457"},
      {-2, ",", "00:00:00,000"},
      {5.0125, ".", "00:00:05.012"},
      {0.0025, ".", "00:00:00.002"},
      {0.0035, ".", "00:00:00.004"},
      {59.9996, ".", "00:01:00.000"},
      {360000, ".", "100:00:00.000"},
      // Outside input (meta.json) can be anything a double holds: never an overflowing conversion.
      {std::nan(""), ".", "00:00:00.000"},
      {-inf, ".", "00:00:00.000"},
      {inf, ".", "00:00:00.000"},
      {1e300, ".", "2500000000000:00:00.000"},
      {-1e300, ".", "00:00:00.000"},
      {9.3e15, ".", "2500000000000:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.seconds, c.sep), c.want) << c.seconds;

  // Markdown's duration goes through the same bound.
  pipeline::Transcript t = empty();
  t.Duration = 1e300;
  EXPECT_NE(Markdown(t).find("- Duration: `2500000000000:00:00.000`"), std::string::npos);
}

// Each writer here uses the FaultyFS, whose fail hook can record operations or inject an error for
// a given operation and path.
class WriterTest : public ::testing::Test {
 protected:
  std::string session(int layout, const std::string& id = "s1") {
    return fixtures::MakeSession(tmp.path(), id, {.layout = layout});
  }
  jobs::Request request(const std::string& dir, std::string outDir = {}) {
    // The session is opened through the same FaultyFS the writer uses.
    auto s = store::Open(faulty, dir);
    EXPECT_TRUE(s) << dir;
    return jobs::Request{*s, {}, 1, 3, std::move(outDir)};
  }
  Status write(const jobs::Request& req, const pipeline::Transcript& t,
               const Context& ctx = Context::Background()) {
    return Writer(faulty).Write(ctx, req, t);
  }
  // symlink_status makes a link count as existing even when its target is missing.
  static bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

  TempDir tmp;
  std::shared_ptr<store::testing::FaultyFS> faulty = std::make_shared<store::testing::FaultyFS>();
};

// A layout 3 session puts transcript.md at its root and the rest under .brindle/transcripts,
// without text or subtitles. The recorded operations show the old transcript.json removed first,
// each file written through a rename in buildFiles order, and transcript.json renamed last with
// mode 0600.
TEST_F(WriterTest, CurrentLayoutAndStaleFiles) {
  const std::string dir = session(3);
  const std::string tr = dir + "/.brindle/transcripts/";
  std::vector<std::string> ops;
  faulty->fail = [&](std::string_view op, const std::string& path) -> std::optional<Error> {
    if (op == "rename" || op == "remove")
      ops.push_back(std::string(op) + " " + fs::path(path).filename().string());
    return std::nullopt;
  };
  ASSERT_TRUE(write(request(dir), sample()));
  EXPECT_EQ(ReadText(dir + "/transcript.md"), Markdown(sample()));
  EXPECT_EQ(ReadText(tr + "transcript.speakers.txt"), Speakers(sample()));
  EXPECT_EQ(ReadText(tr + "transcript.rttm"), RTTM(sample().Source, sample().Diarization));
  // system.rttm uses the file id 'system', and its turn from 1.5 to 5.5 is written with duration
  // 4.000.
  EXPECT_EQ(ReadText(tr + "system.rttm"), "SPEAKER system 1 1.500 4.000 <NA> <NA> SPEAKER_00 <NA> <NA>\n");
  EXPECT_EQ(ReadText(tr + "transcript.json"), *JSON(sample()));
  EXPECT_FALSE(exists(tr + "transcript.txt") || exists(tr + "transcript.srt") ||
               exists(dir + "/transcript.txt"));
  EXPECT_EQ(ops, (std::vector<std::string>{"remove transcript.json", "rename transcript.md",
                                           "rename transcript.speakers.txt", "rename transcript.rttm",
                                           "rename system.rttm", "rename transcript.json"}));
  EXPECT_EQ(store::testing::ModeOf(tr + "transcript.json"), 0600u);

  // Written again without separation: both RTTM files go.
  ops.clear();
  // Rewriting without diarization removes both RTTM files after transcript.json and before any
  // rename.
  ASSERT_TRUE(write(request(dir), empty()));
  EXPECT_FALSE(exists(tr + "transcript.rttm") || exists(tr + "system.rttm"));
  EXPECT_EQ(ops, (std::vector<std::string>{"remove transcript.json", "remove transcript.rttm",
                                           "remove system.rttm", "rename transcript.md",
                                           "rename transcript.speakers.txt", "rename transcript.json"}));
  EXPECT_EQ(ReadText(dir + "/transcript.md"), Markdown(empty()));
}

// A layout 2 session gets all seven files under transcripts/, text and subtitles included.
TEST_F(WriterTest, OlderLayoutAndOutputFolderGetTextAndSubtitles) {
  const std::string dir2 = session(2, "two");
  ASSERT_TRUE(write(request(dir2), sample()));
  for (const char* name : {"transcript.txt", "transcript.srt", "transcript.md", "transcript.speakers.txt",
                           "transcript.rttm", "system.rttm", "transcript.json"}) {
    EXPECT_TRUE(exists(dir2 + "/transcripts/" + name)) << name;
  }
  EXPECT_EQ(ReadText(dir2 + "/transcripts/transcript.srt"), SRT(sample()));

  // With an output folder, a layout 3 session still gets text, and nothing is written into the
  // session.
  const std::string dir3 = session(3, "three");
  const std::string out = tmp / "out";
  ASSERT_TRUE(write(request(dir3, out), sample()));
  EXPECT_EQ(ReadText(out + "/transcripts/transcript.txt"), TXT(sample()));
  EXPECT_TRUE(exists(out + "/transcripts/transcript.md"));
  EXPECT_FALSE(exists(dir3 + "/transcript.md"));

  // Without a session, only an output folder can be written.
  jobs::Request none;
  // A request without a session but with an output folder succeeds; one with neither fails with
  // ErrNoSession.
  EXPECT_TRUE(write({store::Session{}, {}, 1, 1, tmp / "out2"}, empty()));
  EXPECT_TRUE(exists(tmp / "out2/transcripts/transcript.srt"));
  auto st = write(none, empty());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoSession));
}

TEST_F(WriterTest, RefusalsLeaveThePreviousFiles) {
  // The earlier product's sessions are read only.
  WriteText(tmp / "old/meta.json", "{}");
  auto st = write(request(tmp / "old"), sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), store::ErrReadOnly));

  // A complete set written first gives the later refusals contents to leave alone.
  const std::string dir = session(3);
  ASSERT_TRUE(write(request(dir), sample()));
  const std::string before = ReadText(dir + "/.brindle/transcripts/transcript.json");

  // A number JSON cannot hold fails before anything on disk is touched.
  pipeline::Transcript bad = sample();
  // NaN makes JSON fail while contents are built, so the earlier transcript.json stays byte for
  // byte.
  bad.Duration = std::nan("");
  EXPECT_FALSE(write(request(dir), bad));
  EXPECT_EQ(ReadText(dir + "/.brindle/transcripts/transcript.json"), before);

  // A transcripts folder that is a link is refused before the removal.
  const std::string linked = session(3, "linked");
  fs::create_directories(tmp / "elsewhere");
  WriteText(tmp / "elsewhere/transcript.json", "keep");
  fs::create_directories(linked + "/.brindle");
  store::testing::Symlink(tmp / "elsewhere", linked + "/.brindle/transcripts");
  st = write(request(linked), sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), store::ErrEscapes));
  // The file outside the session keeps its old text.
  EXPECT_EQ(ReadText(tmp / "elsewhere/transcript.json"), "keep");

  // A disk error on the way is returned as it is.
  faulty->fail = [](std::string_view op, const std::string& path) -> std::optional<Error> {
    if (op == "write" && path.find("speakers") != std::string::npos) return Error::FromErrno(ENOSPC, "write");
    return std::nullopt;
  };
  st = write(request(dir), sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDiskFull(st.error()));
  EXPECT_FALSE(exists(dir + "/.brindle/transcripts/transcript.json"));
}

// Cancelling right after transcript.md's rename leaves that file with the new content. The check
// before the next file then stops the write, so transcript.json is missing.
TEST_F(WriterTest, CancellationStopsBeforeTheNextFile) {
  const std::string dir = session(3);
  ASSERT_TRUE(write(request(dir), sample()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  faulty->fail = [&, cancel = cancel](std::string_view op, const std::string& path) -> std::optional<Error> {
    if (op == "rename" && path.ends_with("transcript.md")) cancel();
    return std::nullopt;
  };
  auto st = write(request(dir), empty(), ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(ReadText(dir + "/transcript.md"), Markdown(empty()));
  EXPECT_FALSE(exists(dir + "/.brindle/transcripts/transcript.json"));
}

}  // namespace
}  // namespace quillon::output

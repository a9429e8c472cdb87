// The separation's own rules: cleaning, the voice merge over a scripted embedder, RTTM text, the
// model-file check, input validation and progress delivery. The native separation is tested in
// diarize_lib_test.
#include "engine/diarize/diarize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/diarize/internal.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::diarize {
namespace {

namespace fs = std::filesystem;
// Samples per second of the fake audio; turn times in seconds are multiplied by it to get sample
// indexes, the same way the merge code does.
constexpr int kRate = 16000;

// Returns the Kind of the diarize Error that As finds in e, or an empty string when As finds none,
// so a wrong error type fails the comparison instead of dereferencing null.
std::string kindOf(const quillon::Error& e) {
  const Error* d = As<Error>(e);
  return d ? d->Kind : "";
}
// Same lookup as kindOf, but returns the Message, which the cases compare against their expected
// detail text.
std::string detailOf(const quillon::Error& e) {
  const Error* d = As<Error>(e);
  return d ? d->Message : "";
}

// ---------------------------------------------------------------------------------------------
// Cleaning

TEST(Clean, DropTinySpeakers) {
  // Each case gives turns and the speaker every turn should carry afterwards; the loop also checks
  // that turns keep their order and start times, so only Speaker may change.
  struct Case {
    const char* name;
    std::vector<Turn> in;
    std::vector<int> want;  // speaker of each turn afterwards
  } cases[] = {
      // 100 s in all: the limit is 3 s; speaker 2 has 2.9 s and goes to the nearest larger turn.
      {"a 2.9 s speaker passes to the nearest turn",
       {{0, 50, 0}, {51, 98.1, 1}, {98.1, 99, 2}, {10, 12, 2}},
       {0, 1, 1, 0}},
      {"all below the limit: unchanged", {{0, 2.5, 0}, {3, 5.5, 1}}, {0, 1}},
      // Equally far from a turn of speaker 0 and one of speaker 1: the first in list order wins.
      {"ties go to the first turn in the list", {{0, 10, 1}, {20, 30, 0}, {14, 16, 2}}, {1, 0, 1}},
      {"overlap is distance 0", {{0, 10, 0}, {20, 30, 1}, {25, 26, 2}}, {0, 1, 1}},
      {"exactly the limit stays", {{0, 97, 0}, {97, 100, 1}}, {0, 1}},
      {"no turns", {}, {}},
  };
  // Trace of the first case: the total is 50 + 47.1 + 0.9 + 2 = 100 s, so the limit is max(2, 3) =
  // 3 s. Turn 98.1–99 touches 51–98.1 (gap 0) and goes to speaker 1; turn 10–12 lies inside 0–50
  // and goes to speaker 0.
  for (const auto& c : cases) {
    const std::vector<Turn> out = DropTinySpeakers(c.in);
    ASSERT_EQ(out.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].Speaker, c.want[i]) << c.name << " turn " << i;
      EXPECT_EQ(out[i].Start, c.in[i].Start) << c.name;
    }
  }
}

// The turns sort by start, then end, then speaker into {1,2,4}, {1,2,9}, {1,3,4}, {5,6,7},
// {8,9,9}. Ids are handed out in that order, so 4→0, 9→1 and 7→2.
TEST(Clean, RelabelsInOrderOfAppearance) {
  const std::vector<Turn> in{{5, 6, 7}, {1, 3, 4}, {1, 2, 9}, {1, 2, 4}, {8, 9, 9}};
  EXPECT_EQ(Relabel(in), (std::vector<Turn>{{1, 2, 0}, {1, 2, 1}, {1, 3, 0}, {5, 6, 2}, {8, 9, 1}}));
  // Clean drops first, then renumbers: speaker 5 (1 s of 100) joins speaker 3.
  const std::vector<Turn> c = Clean(std::vector<Turn>{{10, 60, 3}, {0, 1, 5}, {60, 99, 8}});
  // The total is 90 s, so the limit is 3 s. Speaker 5's turn is 9 s from 10–60 and 59 s from
  // 60–99, so it takes speaker 3. Relabel then maps 3→0 and 8→1.
  EXPECT_EQ(c, (std::vector<Turn>{{0, 1, 0}, {10, 60, 0}, {60, 99, 1}}));
}

// ---------------------------------------------------------------------------------------------
// Speech of each voice

TEST(SpeechOf, AloneSpansJoinAndSkipOverlap) {
  // Speaker 0 from 0 to 10, speaker 1 from 8 to 12 and again from 12 to 15.
  const std::vector<Turn> t{{0, 10, 0}, {8, 12, 1}, {12, 15, 1}};
  // The edges sort as 0+, 8+, 10−, 12−, 12+, 15−. Speaker 1's 12− and 12+ leave it alone on both
  // sides of 12, so 10–12 and 12–15 join into one span.
  const auto alone = aloneSpans(t, 2);
  EXPECT_EQ(alone[0], (std::vector<span>{{0, 8}}));
  EXPECT_EQ(alone[1], (std::vector<span>{{10, 15}}));  // the two turns touch: one span
}

TEST(SpeechOf, ChoosesAloneSpeechThenAllSpeech) {
  // Speaker 1 talks 2.5 s, of which only 1.0 s alone: it is embedded from all its 2.5 s. Speaker 2
  // has 1.5 s in all and takes no part.
  const std::vector<Turn> t{{0, 20, 0}, {18.5, 21, 1}, {30, 31.5, 2}};
  // Speaker 0 is alone for 0–18.5 (18.5 s). Speaker 1 is alone only for 20–21 (1 s), below the 2 s
  // minimum, so all of 18.5–21 is used. Speaker 2 has 1.5 s either way and is skipped.
  const std::vector<voiceSpeech> v = speechOf(t);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].speaker, 0);
  EXPECT_EQ(v[0].spans, (std::vector<span>{{0, 18.5}}));
  EXPECT_EQ(v[1].speaker, 1);
  EXPECT_EQ(v[1].spans, (std::vector<span>{{18.5, 21}}));
  EXPECT_DOUBLE_EQ(v[1].seconds, 2.5);
}

TEST(SpeechOf, ThinsToTwoMinutesSpreadOverTheRecording) {
  const std::vector<span> short_{{0, 60}, {100, 160}};
  // These spans total exactly 120 s, which is not above the cap, so they come back unchanged and
  // are not cut into 5 s pieces.
  EXPECT_EQ(thin(short_), short_);

  const std::vector<span> long_{{0, 300}, {400, 402.5}};
  // The spans total 302.5 s, so each 5 s piece earns 5·120/302.5 ≈ 1.98 s of credit. The credit
  // first reaches 5 at the third piece, so the first kept piece is 10–15.
  const std::vector<span> out = thin(long_);
  double total = 0;
  for (const span& s : out) {
    // Every piece is at most kPieceSeconds long; the epsilon allows for rounding where a + 5 is
    // computed.
    EXPECT_LE(s.end - s.start, 5.0 + 1e-9);
    total += s.end - s.start;
  }
  EXPECT_LE(total, 120.0);
  EXPECT_GE(total, 110.0);
  ASSERT_FALSE(out.empty());
  EXPECT_LE(out.front().start, 10);  // from the start ...
  EXPECT_GT(out.back().end, 400);    // ... to the end, not the first two minutes only
}

// ---------------------------------------------------------------------------------------------
// Joining voices

voiceVector voice(int speaker, std::vector<double> v, double seconds = 10) {
  // Builds one speaker's voice from a vector made unit length. The result of unit is dereferenced,
  // so v must be non-empty, finite and not all zero.
  return voiceVector{{speaker}, *unit(std::move(v)), seconds};
}

// at(d) returns a unit vector whose dot product with (1, 0) is 1 − d, so its cosine distance from
// (1, 0) is d.
TEST(JoinVoices, MergesBelowTheThresholdOnly) {
  // Unit vectors at cosine distance 0.25 and exactly 0.3 (1 - 0.7) from (1, 0).
  const auto at = [](double d) { return voice(1, {1 - d, std::sqrt(1 - (1 - d) * (1 - d))}); };
  {
    joined j = joinVoices({voice(0, {1, 0}), at(0.25)}, 0.3);
    ASSERT_EQ(j.groups.size(), 1u);
    EXPECT_EQ(j.groups[0].speakers, (std::vector<int>{0, 1}));
    ASSERT_EQ(j.distances.size(), 1u);
    EXPECT_NEAR(j.distances[0], 0.25, 1e-12);
    EXPECT_EQ(j.nearest, 0);
  }
  {
    // A distance equal to the threshold does not merge, because joinVoices merges only when the
    // distance is strictly below it. That pair's distance is then reported as nearest.
    joined j = joinVoices({voice(0, {1, 0}), at(0.3)}, 0.3);
    EXPECT_EQ(j.groups.size(), 2u);
    EXPECT_TRUE(j.distances.empty());
    EXPECT_NEAR(j.nearest, 0.3, 1e-12);
  }
}

// Distances are 0–1 0.4, 0–2 0.1 and 1–2 ≈ 0.151. After 0 and 2 merge, the weighted sum 10·(1,0,0)
// + 30·(0.9,0.4359,0) normalises to about (0.943, 0.333), which is ≈ 0.168 from voice 1, so voice
// 1 joins too. Seconds add up to 50.
TEST(JoinVoices, ClosestPairFirstAndWeightedBySeconds) {
  // 0 and 2 are closest; their merge leans towards 2 (three times the speech), which is then close
  // enough to 1.
  joined j =
      joinVoices({voice(0, {1, 0, 0}, 10), voice(1, {0.6, 0.8, 0}, 10), voice(2, {0.9, 0.4359, 0}, 30)}, 0.3);
  ASSERT_EQ(j.groups.size(), 1u);
  EXPECT_EQ(j.groups[0].speakers, (std::vector<int>{0, 2, 1}));
  EXPECT_DOUBLE_EQ(j.groups[0].seconds, 50);
  ASSERT_EQ(j.distances.size(), 2u);
  EXPECT_LT(j.distances[0], j.distances[1]);
}

TEST(Unit, RefusesEmptyZeroAndNaN) {
  // Empty and all-zero vectors have no length, a NaN length fails the norm > 0 test, and an
  // infinite length fails isfinite. All four give the same message.
  for (const std::vector<double>& v : {std::vector<double>{}, {0, 0}, {NAN, 1}, {INFINITY, 0}}) {
    auto u = unit(v);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), "the embedding is empty or not a number");
  }
  EXPECT_EQ(*unit({3, 4}), (std::vector<double>{0.6, 0.8}));
}

// ---------------------------------------------------------------------------------------------
// Voice merge over a scripted embedder

// Embeds audio by the sample values it holds: a voice's samples carry its "direction". Records
// the length of every part it is given.
struct script {
  // Embed looks up only the first sample of each part, so every part must begin with a value
  // listed here; map::at throws for any other value.
  std::map<int, std::vector<float>> direction;  // sample value -> embedding
  // Sample count of each part passed to Embed, in call order; the chunking test compares these
  // counts.
  std::vector<size_t> parts;
  // When set, every Embed call fails after recording its part.
  bool fail = false;
  bool factoryFails = false;
  bool closed = false;
};

// Keeps a reference to its script, so the script must outlive the embedder. Close records that it
// ran.
class fakeEmbedder final : public Embedder {
 public:
  explicit fakeEmbedder(script& s) : s_(s) {}
  quillon::Result<std::vector<float>> Embed(std::span<const float> samples) override {
    s_.parts.push_back(samples.size());
    if (s_.fail) return Fail("too little audio for an embedding");
    return s_.direction.at(static_cast<int>(samples[0]));
  }
  void Close() override { s_.closed = true; }

 private:
  script& s_;
};

// The factory captures s by reference. Each call makes a new fakeEmbedder over the same script,
// unless factoryFails is set.
EmbedderFactory factoryOf(script& s) {
  return [&s]() -> quillon::Result<std::unique_ptr<Embedder>> {
    if (s.factoryFails) return Fail("sherpa-onnx could not load the embedding model");
    return std::unique_ptr<Embedder>(std::make_unique<fakeEmbedder>(s));
  };
}

// Samples whose value names the speaker talking, per turn.
std::vector<float> samplesOf(const std::vector<Turn>& turns, double seconds) {
  // −1 marks silence. Each turn writes its speaker id into samples [Start·kRate, End·kRate), and a
  // later turn overwrites an earlier one where they overlap.
  std::vector<float> out(static_cast<size_t>(seconds * kRate), -1);
  for (const Turn& t : turns) {
    for (auto i = static_cast<size_t>(t.Start * kRate); i < static_cast<size_t>(t.End * kRate); ++i) {
      out[i] = static_cast<float>(t.Speaker);
    }
  }
  return out;
}

TEST(MergeVoices, JoinsCloseVoicesAndRelabels) {
  script s;
  // Speaker 2's unit vector (0.75, ≈0.661) is 0.25 from speaker 0 but ≈0.339 from speaker 1, so
  // only 0 and 2 should join.
  s.direction = {{0, {1, 0}}, {1, {0, 1}}, {2, {0.75f, std::sqrt(1 - 0.5625f)}}};
  const std::vector<Turn> turns{{0, 10, 0}, {10, 20, 1}, {20, 30, 2}, {30, 40, 0}};
  const std::vector<float> samples = samplesOf(turns, 40);
  std::vector<std::pair<int, int>> progress;
  // Speaker 0 brings 20 s and speaker 2 brings 10 s. The merged direction 20·(1,0) +
  // 10·(0.75,0.661), normalised to ≈ (0.972, 0.234), is 1 − 0.234 ≈ 0.766 from speaker 1. Progress
  // runs once after each of the three voices.
  MergeResult r = MergeVoices(Context::Background(), turns, samples, 0.3f, factoryOf(s), [&](int d, int t) {
    progress.push_back({d, t});
  });
  EXPECT_EQ(r.Info.Outcome, "done");
  EXPECT_EQ(r.Info.Before, 3);
  EXPECT_EQ(r.Info.After, 2);
  EXPECT_FLOAT_EQ(r.Info.Threshold, 0.3f);
  ASSERT_TRUE(r.Info.Distances);
  ASSERT_EQ(r.Info.Distances->size(), 1u);
  EXPECT_NEAR((*r.Info.Distances)[0], 0.25, 1e-6);
  EXPECT_NEAR(r.Info.Nearest, 0.766, 0.001);  // the merged voice and speaker 1
  EXPECT_GE(r.Info.Seconds, 0);
  EXPECT_EQ(r.Turns, (std::vector<Turn>{{0, 10, 0}, {10, 20, 1}, {20, 30, 0}, {30, 40, 0}}));
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_TRUE(s.closed);
}

TEST(MergeVoices, OutcomesThatLeaveTheTurnsAlone) {
  const std::vector<Turn> two{{0, 10, 0}, {10, 20, 1}};
  const std::vector<float> samples = samplesOf(two, 20);
  // run checks that every one of these outcomes returns the input turns unchanged, leaves the
  // speaker count as it was and reports no merge distances.
  const auto run = [&](script& s, const Context& ctx, std::vector<Turn> turns) {
    MergeResult r = MergeVoices(ctx, turns, samples, 0.3f, factoryOf(s), nullptr);
    EXPECT_EQ(r.Turns, turns);
    EXPECT_EQ(r.Info.Before, r.Info.After);
    EXPECT_FALSE(r.Info.Distances);
    return r.Info;
  };
  {
    script s;  // one voice with 2 s of speech, another with 1 s
    // The 1 s voice is below the 2 s minimum, which leaves a single voice. MergeVoices then
    // returns before creating an embedder, so nothing is embedded and no time is recorded.
    MergeInfo i = run(s, Context::Background(), {{0, 10, 0}, {10, 11, 1}});
    EXPECT_EQ(i.Outcome, "not_run");
    EXPECT_EQ(i.Before, 2);
    EXPECT_EQ(i.Seconds, 0);
    EXPECT_TRUE(s.parts.empty());
  }
  {
    script s;
    // A failing Embed while the context is still live is reported as failed, not as canceled.
    s.fail = true;
    EXPECT_EQ(run(s, Context::Background(), two).Outcome, "failed");
  }
  {
    script s;
    s.factoryFails = true;
    EXPECT_EQ(run(s, Context::Background(), two).Outcome, "failed");
  }
  {
    script s;
    s.direction = {{0, {1, 0}}, {1, {0, 1}}};
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The context is already done, so embedVoices stops before the first voice. MergeVoices sees
    // ctx.Done() and reports canceled.
    cancel();
    EXPECT_EQ(run(s, ctx, two).Outcome, "canceled");
  }
  {
    script s;  // far apart: merge done, nothing joined, nearest reported
    // Orthogonal unit vectors are at distance 1, which is above 0.3. The merge runs to completion,
    // joins nothing and reports 1 as the nearest pair.
    s.direction = {{0, {1, 0}}, {1, {0, 1}}};
    MergeInfo i = run(s, Context::Background(), two);
    EXPECT_EQ(i.Outcome, "done");
    EXPECT_NEAR(i.Nearest, 1, 1e-12);
  }
}

TEST(EmbedSpeech, PartsOfThirtySecondsAtMost) {
  script s;
  s.direction = {{0, {1, 0}}};
  fakeEmbedder e(s);
  // 70 s is 1,120,000 samples, which needs ⌈1,120,000 / 480,000⌉ = 3 parts. The boundaries n·i/k
  // fall at 0, 373,333, 746,666 and 1,120,000.
  const std::vector<float> audio(70 * kRate, 0);
  auto v = embedSpeech(Context::Background(), e, audio);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(s.parts, (std::vector<size_t>{373333, 373333, 373334}));
  EXPECT_EQ(*v, (std::vector<double>{1, 0}));

  EXPECT_EQ(embedSpeech(Context::Background(), e, {}).error().Text(), "no speech");

  // Parts whose embeddings differ in length.
  std::vector<float> mixed(60 * kRate, 0);
  std::fill(mixed.begin() + 30 * kRate, mixed.end(), 1.0f);
  s.direction[1] = {1, 0, 0};
  EXPECT_EQ(embedSpeech(Context::Background(), e, mixed).error().Text(), "embeddings of different sizes");

  // embedVoices names the voice that failed.
  s.fail = true;
  // Voice 4 covers 0–3 s of the zero audio. Its failure is wrapped with the voice id, and the wrap
  // joins the two texts with ": ".
  const std::vector<voiceSpeech> voices{{4, {{0, 3}}, 3}};
  auto r = embedVoices(Context::Background(), voices, audio, factoryOf(s), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "voice 4: too little audio for an embedding");
}

TEST(MergeInfo, JSONKeysInOrder) {
  // A default MergeInfo encodes with outcome not_run, zeros everywhere, and null for the unset
  // distances.
  MergeInfo i;
  EXPECT_EQ(
      i.JSON().Encode(),
      R"({"outcome":"not_run","before":0,"after":0,"threshold":0,"distances":null,"nearest":0,"seconds":0})");
  i.Outcome = "done";
  i.Before = 3;
  i.After = 2;
  i.Threshold = 0.3f;
  i.Distances = std::vector<double>{0.25};
  i.Nearest = 0.5;
  i.Seconds = 1.5;
  EXPECT_EQ(
      i.JSON().Encode(),
      R"({"outcome":"done","before":3,"after":2,"threshold":0.3,"distances":[0.25],"nearest":0.5,"seconds":1.5})");
}

// ---------------------------------------------------------------------------------------------
// RTTM

TEST(RTTM, LinesByteExact) {
  // Each line holds the start and the duration (End − Start) to three decimals. Labels are
  // zero-padded to two digits but may grow longer, so 12 stays 12 and 1 becomes 01.
  EXPECT_EQ(RTTM("system", {}), "\n");
  EXPECT_EQ(RTTM("system", std::vector<Turn>{{1.0, 2.5, 0}}),
            "SPEAKER system 1 1.000 1.500 <NA> <NA> SPEAKER_00 <NA> <NA>\n");
  EXPECT_EQ(RTTM("mix", std::vector<Turn>{{0.0004, 0.0015, 12}, {3.25, 10, 1}}),
            "SPEAKER mix 1 0.000 0.001 <NA> <NA> SPEAKER_12 <NA> <NA>\n"
            "SPEAKER mix 1 3.250 6.750 <NA> <NA> SPEAKER_01 <NA> <NA>\n");
  EXPECT_EQ(Label(7), "SPEAKER_07");
  EXPECT_EQ(Label(123), "SPEAKER_123");

  std::vector<std::string> writes;
  auto st = WriteRTTM(
      [&](std::string_view s) -> Status {
        writes.emplace_back(s);
        return {};
      },
      "system", std::vector<Turn>{{0, 1, 0}, {1, 2, 1}});
  EXPECT_TRUE(st);
  // The whole text goes to the writer in a single call, and the writer's error comes back
  // unchanged.
  EXPECT_EQ(writes.size(), 1u);  // one write for the whole text
  auto failed = WriteRTTM([](std::string_view) -> Status { return Fail("disk full"); }, "system", {});
  EXPECT_EQ(failed.error().Text(), "disk full");
}

// ---------------------------------------------------------------------------------------------
// Model-file check

class ModelFile : public ::testing::Test {
 protected:
  // Writes the bytes as a file in the test's temporary folder and returns its path.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fixtures::TempDir tmp_{"diarize-model"};
  fs::path dir_ = tmp_.path();
};

// Protocol-buffer pieces: a key of field f with wire type w, a varint, a length-delimited field.
std::string key(int f, int w) { return std::string(1, static_cast<char>(f << 3 | w)); }
// The length goes out as a single byte, which is a valid varint only for bodies under 128 bytes.
std::string bytesField(int f, const std::string& body) {
  return key(f, 2) + static_cast<char>(body.size()) + body;
}

TEST_F(ModelFile, RefusesMissingSmallAndDamagedFiles) {
  // Field 1 is a varint (ir_version 8), field 2 is a string and field 7 is a non-empty graph: the
  // smallest shape the check accepts.
  const std::string good = key(1, 0) + '\x08' + bytesField(2, "quillon-test") + bytesField(7, "graph bytes");
  EXPECT_TRUE(CheckModelFile(write("good.onnx", good)));

  struct Case {
    const char* name;
    std::string path;
    std::string detail;
    // Offsets in the causes count from 0. Key 1 sits at byte 0 and its varint at byte 1, so the
    // next key is at byte 2.
    std::string cause;  // the walk's error, when the file was walked
  } cases[] = {
      {"missing", (dir_ / "none.onnx").string(), "a model file cannot be opened", ""},
      {"15 bytes", write("small.onnx", std::string(15, '\x08')), "a model file is missing or too small", ""},
      {"a folder", dir_.string(), "a model file is missing or too small", ""},
      {"no graph", write("nograph.onnx", key(1, 0) + '\x08' + bytesField(2, "only a producer name")),
       "a model file is damaged or is not an ONNX model", "no ir_version or graph field"},
      {"empty graph",
       write("emptygraph.onnx", key(1, 0) + '\x08' + bytesField(7, "") + bytesField(2, "pad pad pad")),
       "a model file is damaged or is not an ONNX model", "no ir_version or graph field"},
      {"field number 0", write("f0.onnx", key(1, 0) + '\x08' + key(0, 0) + std::string(20, '\x01')),
       "a model file is damaged or is not an ONNX model", "field number 0 at byte 2"},
      {"wire type 3", write("w3.onnx", key(1, 0) + '\x08' + key(5, 3) + std::string(20, '\x01')),
       "a model file is damaged or is not an ONNX model", "wire type 3 at byte 2"},
      {"varint too long", write("long.onnx", key(1, 0) + std::string(12, '\xff') + std::string(8, '\x01')),
       "a model file is damaged or is not an ONNX model", "varint too long at byte 1"},
      {"length beyond the file",
       write("len.onnx", key(1, 0) + '\x08' + key(7, 2) + "\x80\x01" + std::string(16, 'x')),
       "a model file is damaged or is not an ONNX model", "field of 128 bytes in a file of 21"},
      {"skip past the end",
       write("skip.onnx", key(1, 0) + '\x08' + bytesField(7, "graph bytes") + key(2, 2) + '\x10' + "abc"),
       "a model file is damaged or is not an ONNX model",
       "field of 16 bytes at byte 17 runs past the end of the file"},
      {"ends inside a varint", write("cut.onnx", bytesField(7, "graph bytes here") + key(1, 0) + '\x80'),
       "a model file is damaged or is not an ONNX model", "unexpected EOF"},
  };
  // Every refusal must be a definitive models error. Where the file was walked, the full text
  // chains "diarize: models:", the detail and the walk's cause.
  for (const auto& c : cases) {
    auto st = CheckModelFile(c.path);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(kindOf(st.error()), "models") << c.name;
    EXPECT_EQ(detailOf(st.error()), c.detail) << c.name;
    EXPECT_TRUE(Definitive(st.error())) << c.name;
    if (!c.cause.empty()) {
      ASSERT_NE(st.error().Cause(), nullptr) << c.name;
      EXPECT_EQ(st.error().Cause()->Text(), c.cause) << c.name;
      EXPECT_EQ(st.error().Text(), "diarize: models: " + c.detail + ": " + c.cause) << c.name;
    }
  }
}

// The bytes \x80\xc0\x0c decode to 8192 + 12·16384 = 204,800. After the graph come a 64-bit field
// (wire type 1, 8 bytes) and a 32-bit one (wire type 5, 4 bytes), both skipped, and then
// ir_version.
TEST_F(ModelFile, WalksPastLargeFieldsWithoutReadingThem) {
  // A 200 KiB graph field spans several 64 KiB buffers and is skipped, then ir_version follows.
  std::string big(200 * 1024, 'g');
  std::string f = key(7, 2) + "\x80\xc0\x0c" + big + key(3, 1) + std::string(8, 'd') + key(4, 5) + "abcd" +
                  key(1, 0) + '\x07';
  EXPECT_TRUE(CheckModelFile(write("big.onnx", f)));
}

// ---------------------------------------------------------------------------------------------
// Separation call: what is refused before anything native runs

TEST(Diarize, RefusesBadInputBeforeLoadingAnything) {
  // These model paths do not exist, so any input that passes validation fails at the model check.
  // Params are given in the order speakers, clustering threshold, merge threshold, threads.
  auto d = New({"/nonexistent/segmentation.onnx", "/nonexistent/embedding.onnx"});
  const std::vector<float> second(kRate, 0.1f);
  struct Case {
    const char* name;
    Params p;
    std::vector<float> samples;
    std::string kind, detail;
  } cases[] = {
      {"negative speakers", {-1, 0, 0, 0}, second, "usage", "the number of speakers cannot be negative"},
      {"threshold 2.5", {0, 2.5f, 0, 0}, second, "usage", "the clustering threshold must be between 0 and 2"},
      {"negative threshold",
       {0, -0.1f, 0, 0},
       second,
       "usage",
       "the clustering threshold must be between 0 and 2"},
      {"merge threshold 2.1", {0, 0, 2.1f, 0}, second, "usage", "the merge threshold cannot be above 2"},
      {"negative threads", {0, 0, 0, -1}, second, "usage", "the number of threads cannot be negative"},
      {"no samples", {}, {}, "no_audio", "the track holds no samples"},
      // Accepted input reaches the model check.
      {"merge threshold 2.0", {0, 2, 2.0f, 0}, second, "models", "a model file cannot be opened"},
  };
  // The last case shows both upper bounds are inclusive: a clustering threshold of 2 and a merge
  // threshold of 2.0 both pass.
  for (const auto& c : cases) {
    auto r = d->Diarize(Context::Background(), c.samples, c.p, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(kindOf(r.error()), c.kind) << c.name;
    EXPECT_EQ(detailOf(r.error()), c.detail) << c.name;
  }
  // Cancellation wraps ErrCanceled in the chain and, unlike the model errors, is not definitive.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = d->Diarize(ctx, second, {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "diarize: canceled: diarization canceled: " + ErrCanceled.Text());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_FALSE(Definitive(r.error()));
}

// ---------------------------------------------------------------------------------------------
// Progress delivery

TEST(Reporter, StrictlyRisingAndSilentOnceStopped) {
  std::vector<double> got;
  reporter r([&](double f) { got.push_back(f); });
  // After 0.02, the values 0.01 and 0.02 are dropped for not rising. 0.0205 is also held back even
  // though it is higher. After 1.0, neither 1.5 nor −3.0 gets through.
  for (double f : {0.02, 0.01, 0.02, 0.0205, 0.5, 0.9995, 1.0, 1.5, -3.0}) r.set(f);
  EXPECT_EQ(got, (std::vector<double>{0.02, 0.5, 0.9995, 1.0}));
  // A reporter stopped before any set delivers nothing, so got keeps its four entries.
  reporter s([&](double f) { got.push_back(f); });
  s.stop();
  s.set(0.7);
  EXPECT_EQ(got.size(), 4u);
  reporter none(nullptr);
  none.set(0.5);  // no function: nothing happens
  // A creep over a reporter without a function must still construct and stop.
  reporter::creep c(none, 0, 1, 1);
  c.stop();
}

}  // namespace
}  // namespace quillon::diarize

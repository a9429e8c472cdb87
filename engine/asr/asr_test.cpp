/*
 * Tests the asr helpers one at a time with handmade inputs. They cover error text and unwrapping,
 * progress reporting, sample checks, model file lists and on-disk model checks, building segments
 * and words from tokens, and turning thrown faults into errors. Most checks compare exact strings,
 * so a change to asr's message layout means updating the expected texts here. CheckModelsTest
 * gives each test its own temporary folder and writes model files into it before CheckModels runs.
 */
#include "engine/asr/asr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "engine/asr/asr_testutil.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::asr {
namespace {

namespace fs = std::filesystem;

using testing::kindOf;

// The expected texts show the layout: "asr: ", the kind, ": message" if there is one, " (path)" if
// a path is given, then ": " and the cause's text if a cause is given. With an empty message the
// path follows the kind directly.
TEST(AsrError, TextAndDetail) {
  const quillon::Error cause("disk on fire");
  struct Case {
    quillon::Error err;
    std::string text;
  } cases[] = {
      {MakeError(KindClosed), "asr: closed"},
      {MakeError(KindModelMissing, "no models folder given"), "asr: model_missing: no models folder given"},
      {MakeError(KindModelLoad, "could not", "/m/x.onnx"), "asr: model_load: could not (/m/x.onnx)"},
      {MakeError(KindModelMissing, {}, "/m/x", cause), "asr: model_missing (/m/x): disk on fire"},
      {MakeError(KindInternal, "failed", "", cause), "asr: internal: failed: disk on fire"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);

  const quillon::Error e = MakeError(KindModelLoad, "m", "/p", cause);
  // As digs the asr detail out of the generic error, so kind, path and message can be read as
  // fields instead of parsed from Text.
  const auto* d = As<asr::Error>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Kind, "model_load");
  EXPECT_EQ(d->Path, "/p");
  EXPECT_EQ(d->Message, "m");
  // Is matches the cause given to MakeError, so callers can test for the underlying error without
  // reading text.
  EXPECT_TRUE(Is(e, cause));

  // Wrapped further up, the kind and the context's error are still found.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Canceling before the call puts the context in the canceled state. Even after Wrap adds a
  // "pipeline" layer, kindOf still finds "canceled" and Is still matches ErrCanceled.
  cancel();
  const quillon::Error wrapped = quillon::Error::Wrap("pipeline", canceledError(ctx));
  EXPECT_EQ(kindOf(wrapped), "canceled");
  EXPECT_TRUE(Is(wrapped, ErrCanceled));
}

// Worked: with 32000 samples in total, reporting 16000 gives fraction 0.5 and 1.0 s, which means
// 16000 samples per second. A later 8000 would give 0.25, but the fraction is held at 0.5 while
// Segments still updates to 3. Reporting 64000 is clamped to fraction 1 and 2.0 s.
TEST(Reporter, FractionIsClampedAndNeverGoesBack) {
  std::vector<Progress> got;
  reporter r{[&](const Progress& p) { got.push_back(p); }, 32000};
  r.report(0, 0);
  r.report(16000, 2);
  r.report(8000, 3);   // lower than before: held
  r.report(64000, 4);  // past the end: 1
  ASSERT_EQ(got.size(), 4u);
  EXPECT_DOUBLE_EQ(got[0].Fraction, 0);
  EXPECT_DOUBLE_EQ(got[1].Fraction, 0.5);
  EXPECT_DOUBLE_EQ(got[1].Seconds, 1.0);
  EXPECT_EQ(got[1].Segments, 2);
  EXPECT_DOUBLE_EQ(got[2].Fraction, 0.5);
  EXPECT_EQ(got[2].Segments, 3);
  EXPECT_DOUBLE_EQ(got[3].Fraction, 1);
  EXPECT_DOUBLE_EQ(got[3].Seconds, 2.0);

  std::vector<Progress> empty;
  // A total of zero gives fraction 1 at once instead of dividing by zero.
  reporter z{[&](const Progress& p) { empty.push_back(p); }, 0};
  z.report(0, 0);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_DOUBLE_EQ(empty[0].Fraction, 1);
  EXPECT_DOUBLE_EQ(empty[0].Seconds, 0);

  // With no callback, report does nothing at all, and last keeps its starting value of -1.
  reporter none{nullptr, 100};
  none.report(50, 1);  // no callback: nothing happens
  EXPECT_DOUBLE_EQ(none.last, -1);
}

// The index is zero-based and checking stops at the first bad value, so the infinity at index 4 is
// never reached. A huge but finite 1e30 passes, and so does an empty vector.
TEST(CheckFinite, FirstBadSampleIsNamed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> ok{0, 1, -1, 1e30f};
  EXPECT_TRUE(checkFinite(ok));
  EXPECT_TRUE(checkFinite({}));
  std::vector<float> bad{0, 0, 0, nan, inf};
  auto s = checkFinite(bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "asr: input: sample 3 is not a finite number");
  std::vector<float> neg{-inf};
  EXPECT_EQ(checkFinite(neg).error().Text(), "asr: input: sample 0 is not a finite number");
}

// The VAD model always comes first. Parakeet has four files in its own subfolder, and every other
// engine name, including the empty one, falls back to the whisper pair.
TEST(ModelFiles, OrderAndPlaces) {
  EXPECT_EQ(ModelFiles("parakeet", "/m"),
            (std::vector<std::string>{
                "/m/silero_vad.onnx",
                "/m/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/encoder.int8.onnx",
                "/m/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/decoder.int8.onnx",
                "/m/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/joiner.int8.onnx",
                "/m/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/tokens.txt",
            }));
  const std::vector<std::string> whisper{"/m/silero_vad.onnx", "/m/ggml-large-v3-turbo-q5_0.bin"};
  EXPECT_EQ(ModelFiles("whisper", "/m"), whisper);
  EXPECT_EQ(ModelFiles("", "/m"), whisper);
  EXPECT_EQ(ModelFiles("something", "/m"), whisper);
}

class CheckModelsTest : public ::testing::Test {
 protected:
  fixtures::TempDir tmp_{"asr-models"};
  fs::path dir_ = tmp_.path();

  // Creates parent folders first, so a nested model path can be written in one call.
  void write(const std::string& rel, const std::string& bytes) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // A whisper file of the given bytes and a VAD model: the whisper set.
  void whisperSet(const std::string& ggml) {
    write("silero_vad.onnx", "onnx");
    write("ggml-large-v3-turbo-q5_0.bin", ggml);
  }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
};

// Twelve bytes is exactly the length of kGoodGGML, so the size check passes whenever CheckModels
// is given kSmall.
constexpr int64_t kSmall = 12;  // stands in for the pinned size of the real model
// Four leading bytes that CheckModels accepts as the file's magic, then eight filler bytes, twelve
// in all.
const std::string kGoodGGML = std::string("lmgg") + "\x01\x02\x03\x04\x05\x06\x07\x08";

TEST_F(CheckModelsTest, WhisperSet) {
  whisperSet(kGoodGGML);
  EXPECT_TRUE(CheckModels("whisper", dir_.string(), kSmall));
  EXPECT_TRUE(CheckModels("", dir_.string(), kSmall));
  // The real pinned size is what a program checks by default.
  auto s = CheckModels("whisper", dir_.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "asr: model_missing: size 12 bytes, expected 574041195 (damaged or not the pinned model) (" +
                path("ggml-large-v3-turbo-q5_0.bin") + ")");
}

// Missing files fail at lstat and carry an Errno cause. Files that are empty, a folder, a symbolic
// link, of the wrong size or with the wrong magic fail without one. The four-byte file fails on
// size before its magic is looked at, so size is checked first.
TEST_F(CheckModelsTest, Failures) {
  const std::string ggml = "ggml-large-v3-turbo-q5_0.bin";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string text;  // with {dir} for the folder
    bool errnoCause = false;
  } cases[] = {
      {"vad missing", [&] { write(ggml, kGoodGGML); },
       "asr: model_missing ({dir}/silero_vad.onnx): lstat: No such file or directory", true},
      {"vad empty",
       [&] {
         whisperSet(kGoodGGML);
         write("silero_vad.onnx", "");
       },
       "asr: model_missing: not a regular non-empty file ({dir}/silero_vad.onnx)"},
      {"vad a folder",
       [&] {
         write(ggml, kGoodGGML);
         fs::create_directory(dir_ / "silero_vad.onnx");
       },
       "asr: model_missing: not a regular non-empty file ({dir}/silero_vad.onnx)"},
      {"whisper missing", [&] { write("silero_vad.onnx", "x"); },
       "asr: model_missing ({dir}/" + ggml + "): lstat: No such file or directory", true},
      {"whisper a link",
       [&] {
         write("silero_vad.onnx", "x");
         write("real.bin", kGoodGGML);
         fs::create_symlink(dir_ / "real.bin", dir_ / ggml);
       },
       "asr: model_missing: not a regular non-empty file ({dir}/" + ggml + ")"},
      {"whisper wrong size", [&] { whisperSet("lmgg"); },
       "asr: model_missing: size 4 bytes, expected 12 (damaged or not the pinned model) ({dir}/" + ggml +
           ")"},
      {"whisper wrong magic", [&] { whisperSet("ggml12345678"); },
       "asr: model_missing: not a ggml model file ({dir}/" + ggml + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the folder for every case stops files from one case from satisfying a later one.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.setup();
    auto s = CheckModels("whisper", dir_.string(), kSmall);
    ASSERT_FALSE(s);
    std::string want = c.text;
    // Replaces the single {dir} placeholder. If find returned npos, replace would throw, so every
    // case text must contain it.
    want.replace(want.find("{dir}"), 5, dir_.string());
    EXPECT_EQ(s.error().Text(), want);
    EXPECT_EQ(kindOf(s.error()), "model_missing");
    EXPECT_EQ(As<Errno>(s.error()) != nullptr, c.errnoCause);
  }
}

TEST_F(CheckModelsTest, ParakeetChecksItsFilesInOrder) {
  const std::string sub = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/";
  write("silero_vad.onnx", "x");
  write(sub + "decoder.int8.onnx", "x");
  write(sub + "joiner.int8.onnx", "x");
  // encoder and tokens missing: the encoder, listed first, is reported.
  auto s = CheckModels("parakeet", dir_.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(As<asr::Error>(s.error())->Path, path(sub + "encoder.int8.onnx"));
  // One byte each is enough for the parakeet files, so no size or magic check applies to them.
  write(sub + "encoder.int8.onnx", "x");
  write(sub + "tokens.txt", "x");
  // The whisper file is neither needed nor looked at.
  EXPECT_TRUE(CheckModels("parakeet", dir_.string()));
}

TEST(CheckModels, NoFolder) {
  // An empty folder string fails before any file is looked at.
  auto s = CheckModels("whisper", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "asr: model_missing: no models folder given");
}

// The log-probability is absent unless given.
Token tok(std::string text, double start, double dur, std::optional<double> lp = std::nullopt) {
  return Token{std::move(text), start, dur, lp};
}

// segmentOf gives nothing when there are no tokens, or when every token is blank (space, no-break
// space, empty). Worked: ends are 3.0, 2.0 and 2.1, so End is 3.0. The text is trimmed of its
// outer spaces.
TEST(SegmentOf, TextTimesAndBlankRuns) {
  EXPECT_FALSE(segmentOf({}));
  const std::vector<Token> blank{tok(" ", 0, 1), tok("\u00a0", 1, 1), tok("", 2, 0)};
  EXPECT_FALSE(segmentOf(blank));

  // The end is the latest token end, which need not be the last token's.
  const std::vector<Token> toks{tok(" Hello", 1.0, 2.0), tok(" there", 1.5, 0.5), tok(" ", 2.0, 0.1)};
  auto s = segmentOf(toks);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text, "Hello there");
  EXPECT_DOUBLE_EQ(s->Start, 1.0);
  EXPECT_DOUBLE_EQ(s->End, 3.0);
  EXPECT_EQ(s->Tokens.size(), 3u);
}

// A token with a leading space starts a new word. A word's probability is the mean of
// exp(log-probability) over its tokens, and it is absent if any token lacks one. Worked: exp(log
// 0.5), exp(log 1) and exp(0) average to 2.5/3. Trailing punctuation joins the word without moving
// its end, unless the word is only punctuation.
TEST(Words, Grouping) {
  struct W {
    std::string word;
    double start, end;
    std::optional<double> prob;
  };
  struct Case {
    std::string name;
    std::vector<Token> tokens;
    std::vector<W> want;
  } cases[] = {
      {"no tokens", {}, {}},
      {"trailing comma does not extend the end",
       {tok(" Hello", 0.0, 0.5, 0.0), tok(",", 0.5, 0.4, 0.0)},
       {{" Hello,", 0.0, 0.5, 1.0}}},
      {"pieces join until a leading space",
       {tok("Hel", 0.0, 0.2, std::log(0.5)), tok("lo", 0.2, 0.2, std::log(1.0)), tok("", 0.4, 0.0, 0.0),
        tok(" world", 0.4, 0.3, std::log(0.25))},
       {{"Hello", 0.0, 0.4, (0.5 + 1.0 + 1.0) / 3}, {" world", 0.4, 0.7, 0.25}}},
      {"a word of punctuation only ends at its last token",
       {tok(" ...", 1.0, 0.2), tok("!", 1.2, 0.3)},
       {{" ...!", 1.0, 1.5, std::nullopt}}},
      {"one token without log-probability drops the probability",
       {tok(" a", 0, 1, -0.1), tok("b", 1, 1)},
       {{" ab", 0, 2, std::nullopt}}},
      {"a blank token is not punctuation",
       {tok(" hi", 0, 1), tok(" ", 1, 1)},
       {{" hi", 0, 1, std::nullopt}, {" ", 1, 2, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Segment seg;
    seg.Tokens = c.tokens;
    const auto got = seg.Words();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Word, c.want[i].word);
      EXPECT_DOUBLE_EQ(got[i].Start, c.want[i].start);
      EXPECT_DOUBLE_EQ(got[i].End, c.want[i].end);
      // Checking presence first avoids dereferencing an absent probability below.
      ASSERT_EQ(got[i].Probability.has_value(), c.want[i].prob.has_value());
      if (c.want[i].prob) {
        EXPECT_NEAR(*got[i].Probability, *c.want[i].prob, 1e-12);
      }
    }
  }
}

// Any thrown value becomes an internal error that names only its type, so the exception's own
// message never reaches the text. A normal result passes through unchanged.
TEST(RecoverInto, FaultBecomesInternalNamingOnlyItsType) {
  auto thrower = []() -> quillon::Result<int> { throw std::out_of_range("secret detail"); };
  auto r = recoverInto(thrower);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "asr: internal: unexpected fault of type std::out_of_range");
  EXPECT_EQ(kindOf(r.error()), "internal");

  auto s = recoverInto([]() -> Status { throw 7; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "asr: internal: unexpected fault of type int");

  auto fine = recoverInto([]() -> quillon::Result<int> { return 3; });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 3);
}

}  // namespace
}  // namespace quillon::asr

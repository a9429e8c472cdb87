// The voice-activity detector on the real sherpa-onnx library and silero model, over speech made by
// espeak-ng.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/asr/segment.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::asr {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kRate = 16000;

class VADTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new fixtures::TempDir("asr-vad");
    dir_ = new fs::path(tmp_->path());
    fs::copy_file(QUILLON_SILERO_VAD_MODEL, *dir_ / "silero_vad.onnx");
    first_ =
        new std::vector<float>(speak("Please send your quarterly numbers before Thursday at noon.", "a"));
    second_ = new std::vector<float>(speak("Seven budget reviews are scheduled for Monday morning.", "b"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
    delete first_;
    delete second_;
  }

  static std::vector<float> speak(const std::string& sentence, const std::string& name) {
    std::vector<float> out = fixtures::Speak(sentence, *dir_, name);
    EXPECT_GT(out.size(), static_cast<size_t>(kRate));
    return out;
  }

  // Where the voice is audible within an utterance: first and last sample above -34 dBFS.
  static span audible(const std::vector<float>& s) {
    int64_t a = -1, b = -1;
    for (size_t i = 0; i < s.size(); ++i) {
      if (std::fabs(s[i]) > 0.02f) {
        if (a < 0) a = static_cast<int64_t>(i);
        b = static_cast<int64_t>(i) + 1;
      }
    }
    return {a, b};
  }

  static std::vector<span> detect(VAD& vad, std::span<const float> samples) {
    std::vector<span> out;
    auto st = segmentSpeech(Context::Background(), vad, Options{}, samples, [&](const span& s) -> Status {
      out.push_back(s);
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }

  static fixtures::TempDir* tmp_;
  static fs::path* dir_;
  static std::vector<float>* first_;
  static std::vector<float>* second_;
};
fixtures::TempDir* VADTest::tmp_;
fs::path* VADTest::dir_;
std::vector<float>* VADTest::first_;
std::vector<float>* VADTest::second_;

TEST_F(VADTest, FindsEachUtteranceBetweenSilences) {
  auto vad = newVAD(dir_->string(), Options{});
  ASSERT_TRUE(vad) << vad.error().Text();

  // 2 s quiet, first utterance, 2 s quiet, second utterance, 3 s quiet.
  std::vector<float> track;
  fixtures::AppendQuiet(track, 2);
  const int64_t off1 = static_cast<int64_t>(track.size());
  track.insert(track.end(), first_->begin(), first_->end());
  fixtures::AppendQuiet(track, 2);
  const int64_t off2 = static_cast<int64_t>(track.size());
  track.insert(track.end(), second_->begin(), second_->end());
  fixtures::AppendQuiet(track, 3);

  const span a1 = audible(*first_), a2 = audible(*second_);
  const span want[] = {{off1 + a1.start, off1 + a1.end}, {off2 + a2.start, off2 + a2.end}};

  const auto got = detect(**vad, track);
  ASSERT_EQ(got.size(), 2u);
  // Silero reports speech in 32 ms steps and keeps a little of the silence around it.
  const int64_t tol = kRate * 3 / 10;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(static_cast<double>(got[i].start), static_cast<double>(want[i].start), tol);
    EXPECT_NEAR(static_cast<double>(got[i].end), static_cast<double>(want[i].end), tol);
  }

  // One detector serves track after track: the next one is measured from its own start. The 32 ms
  // steps fall differently on the audio, so the ends may move by a step or two.
  const std::span<const float> tail(track.begin() + off2 - kRate, track.end());
  const auto again = detect(**vad, tail);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NEAR(static_cast<double>(again[0].start), static_cast<double>(got[1].start - (off2 - kRate)),
              kRate * 15 / 100);
  EXPECT_NEAR(static_cast<double>(again[0].end), static_cast<double>(got[1].end - (off2 - kRate)),
              kRate * 15 / 100);
}

TEST_F(VADTest, SpeechRunningToTheEndIsFlushed) {
  auto vad = newVAD(dir_->string(), Options{});
  ASSERT_TRUE(vad) << vad.error().Text();
  std::vector<float> track;
  fixtures::AppendQuiet(track, 1);
  const span a = audible(*first_);
  // Cut in the middle of the utterance: no silence closes the span, only the end of the input.
  track.insert(track.end(), first_->begin(), first_->begin() + (a.start + a.end) / 2);
  const auto got = detect(**vad, track);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(static_cast<double>(got[0].start), static_cast<double>(kRate + a.start), kRate * 3 / 10);
  EXPECT_GE(got[0].end, static_cast<int64_t>(track.size()) - kRate / 10);
  EXPECT_LE(got[0].end, static_cast<int64_t>(track.size()));
}

TEST_F(VADTest, SilenceHasNoSpeech) {
  auto vad = newVAD(dir_->string(), Options{});
  ASSERT_TRUE(vad) << vad.error().Text();
  std::vector<float> quiet;
  fixtures::AppendQuiet(quiet, 10);
  EXPECT_TRUE(detect(**vad, quiet).empty());
  const std::vector<float> zeros(5 * kRate, 0.0f);
  EXPECT_TRUE(detect(**vad, zeros).empty());
  EXPECT_TRUE(detect(**vad, {}).empty());
}

TEST_F(VADTest, MissingModelIsALoadError) {
  fixtures::TempDir empty("asr-novad");
  auto vad = newVAD(empty.path(), Options{});
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error().Text(), std::string("asr: model_load: sherpa-onnx could not load the VAD (") +
                                    empty.path() + "/silero_vad.onnx)");
}

}  // namespace
}  // namespace quillon::asr

// The Parakeet recogniser on the real libraries: the silero detector and a generated random-weight
// TDT transducer through sherpa-onnx. The model recognises nothing meaningful, so only what the
// recogniser guarantees is checked, never the words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "common/json/json.h"
#include "engine/asr/parakeet.h"
#include "engine/asr/sherpa_onnx_c.h"
#include "engine/asr/whispercpp/whispercpp.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::asr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int64_t kRate = 16000;

class ParakeetLibTest : public ::testing::Test {
 protected:
  // Built once for the suite: copies the detector model and the test transducer into a fresh
  // directory laid out as Load expects, and synthesises the sentence there. The raw pointers live
  // until TearDownTestSuite.
  static void SetUpTestSuite() {
    tmp_ = new fixtures::TempDir("asr-parakeet");
    dir_ = new fs::path(tmp_->path());
    fs::copy_file(QUILLON_SILERO_VAD_MODEL, *dir_ / "silero_vad.onnx");
    fs::copy(fs::path(QUILLON_ONNX_TEST_MODELS) / ParakeetModelDir, *dir_ / ParakeetModelDir);
    speech_ = new std::vector<float>(
        fixtures::Speak("Please send your quarterly numbers before Thursday at noon.", *dir_, "s"));
    // The sentence must be over one second long, so each track has real speech between its quiet
    // gaps.
    ASSERT_GT(speech_->size(), static_cast<size_t>(kRate));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
    delete speech_;
  }

  // Loads through the public selector, as the engine does; a failure is recorded and null is
  // returned, so callers can ASSERT on it.
  static std::unique_ptr<Recognizer> load() {
    Config cfg;
    cfg.Engine = "parakeet";
    cfg.ModelsDir = dir_->string();
    cfg.Threads = 2;
    auto rec = Load(cfg);
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec ? std::move(*rec) : nullptr;
  }

  // The sentence `times` times, each after a second of quiet.
  static std::vector<float> track(int times) {
    // track(2) gives quiet, sentence, quiet, sentence, quiet: three one-second gaps around two
    // copies of the sentence.
    std::vector<float> out;
    for (int i = 0; i < times; ++i) {
      fixtures::AppendQuiet(out, 1);
      out.insert(out.end(), speech_->begin(), speech_->end());
    }
    fixtures::AppendQuiet(out, 1);
    return out;
  }

  static fixtures::TempDir* tmp_;
  static fs::path* dir_;
  static std::vector<float>* speech_;
};
fixtures::TempDir* ParakeetLibTest::tmp_;
fs::path* ParakeetLibTest::dir_;
std::vector<float>* ParakeetLibTest::speech_;

TEST_F(ParakeetLibTest, TranscribesSpeechPieces) {
  auto rec = load();
  ASSERT_TRUE(rec);
  EXPECT_EQ(dynamic_cast<SessionDetector*>(rec.get()), nullptr);  // no language detection
  const std::vector<float> t = track(2);
  std::vector<Progress> progress;
  auto r = rec->Transcribe(Context::Background(), t, [&](const Progress& p) { progress.push_back(p); });
  ASSERT_TRUE(r) << r.error().Text();
  const double duration = static_cast<double>(t.size()) / kRate;
  EXPECT_DOUBLE_EQ(r->Duration, duration);
  EXPECT_EQ(r->Model, "parakeet-tdt-0.6b-v3");
  EXPECT_GE(r->Chunks, 2);  // one piece per spoken sentence at least
  EXPECT_TRUE(r->Language.empty());
  EXPECT_FALSE(r->LanguageProbability);
  EXPECT_FALSE(r->Segments.empty());
  for (size_t i = 0; i < r->Segments.size(); ++i) {
    const Segment& s = r->Segments[i];
    EXPECT_FALSE(s.Text.empty());
    EXPECT_GE(s.Start, 0);
    // A segment ends after it starts, and it covers its tokens. The 1e-9 slack absorbs rounding
    // when End was taken from the last token's end.
    EXPECT_LT(s.Start, s.End);
    if (i > 0) {
      EXPECT_LE(r->Segments[i - 1].Start, s.Start);
    }
    ASSERT_FALSE(s.Tokens.empty());  // the transducer gives a time and duration per token
    EXPECT_GE(s.Tokens.front().Start, s.Start);
    EXPECT_LE(s.Tokens.back().Start + s.Tokens.back().Duration, s.End + 1e-9);
    for (const Token& tok : s.Tokens) {
      EXPECT_GE(tok.Duration, 0);
      ASSERT_TRUE(tok.LogProb);
      EXPECT_LE(*tok.LogProb, 0);
    }
  }
  // At least the opening 0, one report after a piece, and the closing 1.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().Fraction, 0);
  EXPECT_EQ(progress.back().Fraction, 1);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].Fraction, progress[i].Fraction);
  EXPECT_EQ(progress.back().Segments, static_cast<int>(r->Segments.size()));
  EXPECT_TRUE(rec->Close());
}

// Our declaration of the result record, read field by field, agrees with the library's own JSON
// of the same result: a layout that differs would read other values (or crash here, not later).
TEST_F(ParakeetLibTest, ResultRecordAgreesWithItsJSON) {
  // The library must pass CheckSherpaOnnx before its structs are read through these declarations.
  ASSERT_TRUE(CheckSherpaOnnx());
  const fs::path m = *dir_ / ParakeetModelDir;
  const std::string enc = (m / "encoder.int8.onnx").string(), dec = (m / "decoder.int8.onnx").string(),
                    join = (m / "joiner.int8.onnx").string(), tokens = (m / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig c{};
  c.feat_config = {16000, 80};
  c.model_config.transducer = {enc.c_str(), dec.c_str(), join.c_str()};
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = 1;
  c.model_config.provider = "cpu";
  c.model_config.model_type = "nemo_transducer";
  c.decoding_method = "greedy_search";
  const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&c);
  ASSERT_NE(rec, nullptr);
  const SherpaOnnxOfflineStream* s = SherpaOnnxCreateOfflineStream(rec);
  // The same steps as sherpaParakeet::Decode, but with raw pointers that are destroyed by hand at
  // the end.
  SherpaOnnxAcceptWaveformOffline(s, 16000, speech_->data(), static_cast<int32_t>(speech_->size()));
  SherpaOnnxDecodeOfflineStream(rec, s);
  const SherpaOnnxOfflineRecognizerResult* r = SherpaOnnxGetOfflineStreamResult(s);
  ASSERT_NE(r, nullptr);

  auto j = json::Parse(r->json);
  ASSERT_TRUE(j) << r->json;
  EXPECT_EQ(j->Find("text")->Str(), r->text);
  const auto& toks = j->Find("tokens")->Items();
  // count must match the JSON token list before the arrays are indexed by it.
  ASSERT_EQ(static_cast<int32_t>(toks.size()), r->count);
  ASSERT_GT(r->count, 0);
  // A tolerance of 1e-4 is used because the JSON holds printed numbers, not the floats themselves.
  const auto near = [](const json::Value& v, float f) { return std::fabs(*v.Float64() - f) < 1e-4; };
  for (int32_t i = 0; i < r->count; ++i) {
    EXPECT_EQ(toks[static_cast<size_t>(i)].Str(), r->tokens_arr[i]) << i;
    EXPECT_TRUE(near(j->Find("timestamps")->Items()[static_cast<size_t>(i)], r->timestamps[i])) << i;
    EXPECT_TRUE(near(j->Find("durations")->Items()[static_cast<size_t>(i)], r->durations[i])) << i;
    EXPECT_TRUE(near(j->Find("ys_log_probs")->Items()[static_cast<size_t>(i)], r->ys_log_probs[i])) << i;
  }
  SherpaOnnxDestroyOfflineRecognizerResult(r);
  SherpaOnnxDestroyOfflineStream(s);
  SherpaOnnxDestroyOfflineRecognizer(rec);
}

TEST_F(ParakeetLibTest, CloseDuringALongTrack) {
  auto rec = load();
  ASSERT_TRUE(rec);
  // Forty sentences make the track long enough that Close arrives while many pieces remain.
  const std::vector<float> t = track(40);
  std::atomic<bool> started = false;
  std::atomic<double> last = 0;
  quillon::Result<Result> r = Fail("not run");
  // Transcribe runs on a worker, so Close can come from this thread.
  std::thread worker([&] {
    r = rec->Transcribe(Context::Background(), t, [&](const Progress& p) {
      last = p.Fraction;
      // started becomes true only after a report above 0, that is, once a piece has finished.
      if (p.Fraction > 0) started = true;
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);
  // Timed from Close: Close must cancel and wait only for the piece under way, not for the whole
  // track.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rec->Close());
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // ends at the next piece, not at the end
  // A transcription closed part way returns the closed error with its message, not a partial
  // result, and progress never reaches 1.
  ASSERT_FALSE(r);
  const auto* e = As<asr::Error>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Kind, "closed");
  EXPECT_EQ(e->Message, "closed during the transcription");
  EXPECT_LT(last.load(), 1);
}

TEST(NativeVersion, NamesBothSpeechLibraries) {
  const std::string whisper = whispercpp::Version();
  EXPECT_FALSE(whisper.empty());
  // The sherpa-onnx part of the text is fixed here, so a different library build fails this test;
  // the whisper.cpp part is read from the library.
  EXPECT_EQ(NativeVersion(), "sherpa-onnx 2.0.3 (git 38016c6e, c-api unknown), whisper.cpp " + whisper);
}

}  // namespace
}  // namespace quillon::asr

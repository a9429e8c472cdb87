// The whisper recogniser on the real libraries: the silero detector through sherpa-onnx and a
// generated random-weight whisper model through the whisper.cpp module. The model recognises
// nothing meaningful, so only what the recogniser guarantees is checked, never the words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/asr/asr_testutil.h"
#include "engine/asr/whisper.h"
#include "engine/asr/whispercpp/whispercpp.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/tempdir.h"
#include "tests/models/whisper_model.h"

// whisper.cpp keeps a few MB when it refuses a model file (its own load-failure path); in a
// sanitizer build that is reported as a leak of the library, not of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libwhisper-node.so\n"; }

namespace quillon::asr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int64_t kRate = 16000;

using testing::kindOf;

class WhisperLibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new fixtures::TempDir("asr-whisper");
    dir_ = new fs::path(tmp_->path());
    fs::copy_file(QUILLON_SILERO_VAD_MODEL, *dir_ / "silero_vad.onnx");
    auto size = testmodels::WriteWhisperModel((*dir_ / "ggml-large-v3-turbo-q5_0.bin").string());
    ASSERT_TRUE(size) << size.error().Text();
    modelBytes_ = static_cast<int64_t>(*size);

    // 2 s quiet, a spoken sentence, 2 s quiet.
    std::vector<float> speech =
        fixtures::Speak("Please send your quarterly numbers before Thursday at noon.", *dir_, "s");
    ASSERT_FALSE(speech.empty());
    track_ = new std::vector<float>;
    fixtures::AppendQuiet(*track_, 2);
    track_->insert(track_->end(), speech.begin(), speech.end());
    fixtures::AppendQuiet(*track_, 2);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
    delete track_;
  }

  static std::unique_ptr<Recognizer> load(std::string language = {}, std::string prefer = {}) {
    Config cfg;
    cfg.ModelsDir = dir_->string();
    cfg.Threads = 2;
    cfg.Language = std::move(language);
    cfg.PreferredLanguage = std::move(prefer);
    auto rec = loadWhisper(cfg, modelBytes_);
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec ? std::move(*rec) : nullptr;
  }

  static fixtures::TempDir* tmp_;
  static fs::path* dir_;
  static int64_t modelBytes_;
  static std::vector<float>* track_;
};
fixtures::TempDir* WhisperLibTest::tmp_;
fs::path* WhisperLibTest::dir_;
int64_t WhisperLibTest::modelBytes_;
std::vector<float>* WhisperLibTest::track_;

TEST_F(WhisperLibTest, DetectsTheSessionLanguageAndTranscribes) {
  auto rec = load();
  ASSERT_TRUE(rec);
  auto* det = dynamic_cast<SessionDetector*>(rec.get());
  ASSERT_NE(det, nullptr);

  const std::vector<std::span<const float>> tracks{*track_};
  auto d = det->DetectLanguage(Context::Background(), tracks);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(whispercpp::KnownLanguage(d->Language)) << d->Language;
  EXPECT_GT(d->Probability, 0);
  EXPECT_LE(d->Probability, 1);

  std::vector<Progress> progress;
  auto r = rec->Transcribe(Context::Background(), *track_, [&](const Progress& p) { progress.push_back(p); });
  ASSERT_TRUE(r) << r.error().Text();
  const double duration = static_cast<double>(track_->size()) / kRate;
  EXPECT_DOUBLE_EQ(r->Duration, duration);
  EXPECT_EQ(r->Model, "whisper-large-v3-turbo-q5_0");
  EXPECT_EQ(r->Chunks, 1);  // a few seconds of speech: one window
  // A short single track takes the session's choice from the cache.
  EXPECT_EQ(r->Language, d->Language);
  ASSERT_TRUE(r->LanguageProbability);
  EXPECT_DOUBLE_EQ(*r->LanguageProbability, d->Probability);
  for (size_t i = 0; i < r->Segments.size(); ++i) {
    const Segment& s = r->Segments[i];
    EXPECT_FALSE(s.Text.empty());
    EXPECT_GE(s.Start, 0);
    EXPECT_LE(s.Start, s.End);
    EXPECT_LE(s.End, duration);
    if (i > 0) {
      EXPECT_LE(r->Segments[i - 1].Start, s.Start);
    }
    for (const Token& t : s.Tokens) {
      EXPECT_GE(t.Duration, 0);
      EXPECT_TRUE(t.LogProb);
    }
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().Fraction, 0);
  EXPECT_EQ(progress.back().Fraction, 1);
  EXPECT_TRUE(rec->Close());
  EXPECT_TRUE(rec->Close());
}

TEST_F(WhisperLibTest, LanguageSettings) {
  // A forced language in capitals with blanks is used as its code, without detection.
  auto rec = load(" IT ");
  ASSERT_TRUE(rec);
  auto r = rec->Transcribe(Context::Background(), *track_, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Language, "it");
  EXPECT_EQ(r->LanguageProbability, 1.0);

  // A code the library does not know is ignored: the language is detected.
  rec = load("xx");
  ASSERT_TRUE(rec);
  r = rec->Transcribe(Context::Background(), *track_, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->Language, "xx");
  EXPECT_TRUE(whispercpp::KnownLanguage(r->Language)) << r->Language;

  // A track without speech is not sent to whisper and gets no language.
  rec = load();
  ASSERT_TRUE(rec);
  std::vector<float> quiet;
  fixtures::AppendQuiet(quiet, 5);
  r = rec->Transcribe(Context::Background(), quiet, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Chunks, 0);
  EXPECT_EQ(r->Language, "");
  EXPECT_TRUE(r->Segments.empty());
}

TEST_F(WhisperLibTest, LoadFailures) {
  Config cfg;
  auto rec = loadWhisper(cfg, modelBytes_);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Text(), "asr: model_missing: no models folder given");

  cfg.ModelsDir = dir_->string();
  rec = loadWhisper(cfg, modelBytes_ + 1);
  ASSERT_FALSE(rec);
  EXPECT_EQ(kindOf(rec.error()), "model_missing");

  // The right size and magic, but the tensors are gone: a model the library refuses. (Nonsense in
  // the header itself makes the library abort the process instead; that is its own behaviour.)
  const fs::path bad = *dir_ / "bad";
  fs::create_directory(bad);
  fs::copy_file(*dir_ / "silero_vad.onnx", bad / "silero_vad.onnx");
  {
    std::string bytes(static_cast<size_t>(modelBytes_), '\0');
    std::ifstream(*dir_ / "ggml-large-v3-turbo-q5_0.bin", std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 3 / 4), bytes.end(), '\0');
    std::ofstream(bad / "ggml-large-v3-turbo-q5_0.bin", std::ios::binary) << bytes;
  }
  cfg.ModelsDir = bad.string();
  rec = loadWhisper(cfg, modelBytes_);
  ASSERT_FALSE(rec);
  EXPECT_EQ(kindOf(rec.error()), "model_load");
  const auto* e = As<asr::Error>(rec.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "whisper.cpp could not load Whisper");
  EXPECT_EQ(e->Path, (bad / "ggml-large-v3-turbo-q5_0.bin").string());
  fs::remove_all(bad);
}

TEST_F(WhisperLibTest, CancelAndClose) {
  auto rec = load("en");
  ASSERT_TRUE(rec);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = rec->Transcribe(ctx, *track_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "canceled");

  // Cancelled while whisper runs (the detector needs well under the delay on this track, whisper
  // most of a second): the watcher aborts the call, and the next call runs normally.
  std::vector<float> longer;
  for (int i = 0; i < 6; ++i) longer.insert(longer.end(), track_->begin(), track_->end());
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::thread t([&, cancel2 = cancel2] {
    std::this_thread::sleep_for(300ms);
    cancel2();
  });
  r = rec->Transcribe(ctx2, longer, nullptr);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "canceled");
  r = rec->Transcribe(Context::Background(), *track_, nullptr);
  ASSERT_TRUE(r) << r.error().Text();

  // Close from another thread while a track is being worked on.
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(rec->Close());
  });
  r = rec->Transcribe(Context::Background(), longer, nullptr);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "asr: closed: closed during the work");
  r = rec->Transcribe(Context::Background(), *track_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "closed");
}

}  // namespace
}  // namespace quillon::asr

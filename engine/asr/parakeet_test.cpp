// The Parakeet recogniser's own rules over a scripted decoder and detector: tokens, segment bounds,
// progress, errors, Close from another thread, and the engine selection.
#include "engine/asr/parakeet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/asr/asr_testutil.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::asr {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kRate = 16000;

using testing::kindOf;
using testing::msgOf;

TEST(BuildTokens, KeepsOnlyListsOfTheRightLength) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    decoded d;
    size_t want;
    bool durations, logProbs;
  } cases[] = {
      {"all present", {"", {" a", "b"}, {0.1f, 0.2f}, {0.05f, 0.1f}, {-0.5f, -1}}, 2, true, true},
      {"no token texts", {"", {}, {0.1f}, {0.1f}, {-1}}, 0, false, false},
      {"timestamps short", {"", {" a", "b"}, {0.1f}, {0.1f, 0.1f}, {-1, -1}}, 0, false, false},
      {"durations long", {"", {" a", "b"}, {0.1f, 0.2f}, {0.1f, 0.1f, 0.1f}, {-1, -1}}, 2, false, true},
      {"log-probabilities short", {"", {" a", "b"}, {0.1f, 0.2f}, {0.1f, 0.1f}, {-1}}, 2, true, false},
      {"none of the extras", {"", {" a"}, {0.5f}, {}, {}}, 1, false, false},
  };
  for (const auto& c : cases) {
    const std::vector<Token> t = buildTokens(c.d, 10);
    ASSERT_EQ(t.size(), c.want) << c.name;
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i].Text, c.d.Tokens[i]) << c.name;
      EXPECT_DOUBLE_EQ(t[i].Start, 10 + static_cast<double>(c.d.Timestamps[i])) << c.name;
      EXPECT_DOUBLE_EQ(t[i].Duration, c.durations ? c.d.Durations[i] : 0.0) << c.name;
      EXPECT_EQ(t[i].LogProb.has_value(), c.logProbs) << c.name;
    }
  }
  // A NaN log-probability is left out for that token only.
  const std::vector<Token> t = buildTokens(decoded{"", {" a", "b"}, {0, 0.1f}, {}, {nan, -0.25f}}, 0);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FALSE(t[0].LogProb);
  EXPECT_EQ(t[1].LogProb, -0.25);
}

// ---------------------------------------------------------------------------------------------
// Transcription over a scripted decoder and detector

// A detector that finds the scripted spans once the input is flushed.
class fakeVAD final : public VAD {
 public:
  explicit fakeVAD(std::vector<VAD::Segment> spans) : spans_(std::move(spans)) {}
  void Reset() override { queue_.clear(); }
  void AcceptWaveform(std::span<const float>) override {}
  void Flush() override { queue_ = spans_; }
  bool Empty() override { return queue_.empty(); }
  Segment Front() override { return queue_.front(); }
  void Pop() override { queue_.erase(queue_.begin()); }

 private:
  std::vector<VAD::Segment> spans_;
  std::vector<VAD::Segment> queue_;
};

// Answers each decode from a list, in order; can hold a decode until released.
struct script {
  std::vector<quillon::Result<decoded>> answers;
  std::vector<size_t> lengths;  // samples given to each decode
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holding = false;
};

class fakeModel final : public parakeetModel {
 public:
  explicit fakeModel(std::shared_ptr<script> s) : s_(std::move(s)) {}
  quillon::Result<decoded> Decode(std::span<const float> samples) override {
    std::unique_lock l(s_->mu);
    s_->holding = true;
    s_->cv.notify_all();
    s_->cv.wait(l, [&] { return !s_->hold; });
    s_->holding = false;
    const size_t i = s_->lengths.size();
    s_->lengths.push_back(samples.size());
    return i < s_->answers.size() ? s_->answers[i] : decoded{};
  }

 private:
  std::shared_ptr<script> s_;
};

std::unique_ptr<parakeet> makeRec(const std::shared_ptr<script>& s, std::vector<VAD::Segment> spans) {
  return std::make_unique<parakeet>(std::make_unique<fakeModel>(s),
                                    std::make_unique<fakeVAD>(std::move(spans)), Options{});
}

TEST(Parakeet, SegmentsSpanTheirPieceAndTheirTokens) {
  auto s = std::make_shared<script>();
  // Three spans: tokens inside the piece; tokens reaching before and after it; blank text.
  s->answers = {decoded{" hello there ", {" hello", " there"}, {0.3f, 0.6f}, {0.2f, 0.2f}, {-0.1f, -0.2f}},
                decoded{"wide", {" wide"}, {0.0f}, {3.5f}, {-0.3f}}, decoded{"  ", {}, {}, {}, {}}};
  // Spans at 1-2 s, 5-6 s and 9-10 s of a 12 s track; each piece gets 0.25 s of context.
  auto rec = makeRec(s, {{kRate, kRate}, {5 * kRate, kRate}, {9 * kRate, kRate}});
  const std::vector<float> track(12 * kRate, 0.01f);
  std::vector<Progress> progress;
  auto r = rec->Transcribe(Context::Background(), track, [&](const Progress& p) { progress.push_back(p); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Model, "parakeet-tdt-0.6b-v3");
  EXPECT_DOUBLE_EQ(r->Duration, 12);
  EXPECT_EQ(r->Chunks, 3);  // the blank piece counts
  EXPECT_TRUE(r->Language.empty());
  EXPECT_FALSE(r->LanguageProbability);
  EXPECT_EQ(s->lengths, (std::vector<size_t>{24000, 24000, 24000}));
  ASSERT_EQ(r->Segments.size(), 2u);

  const Segment& a = r->Segments[0];
  EXPECT_EQ(a.Text, "hello there");
  EXPECT_DOUBLE_EQ(a.Start, 1.0);  // the piece bounds: the tokens lie within
  EXPECT_DOUBLE_EQ(a.End, 2.0);
  ASSERT_EQ(a.Tokens.size(), 2u);
  EXPECT_DOUBLE_EQ(a.Tokens[0].Start, 0.75 + 0.3f);  // decoded from 0.75 s (context included)
  EXPECT_EQ(a.Tokens[1].LogProb, -0.2f);

  const Segment& b = r->Segments[1];
  EXPECT_DOUBLE_EQ(b.Start, 4.75);      // the token starts in the context before the span
  EXPECT_DOUBLE_EQ(b.End, 4.75 + 3.5);  // and lasts past its end

  // Progress rises from 0 through each piece (the blank one too) to the whole track.
  std::vector<double> fractions;
  for (const Progress& p : progress) fractions.push_back(p.Fraction);
  EXPECT_EQ(fractions, (std::vector<double>{0, 2.0 / 12, 6.0 / 12, 10.0 / 12, 1}));
  EXPECT_EQ(progress.back().Segments, 2);
  EXPECT_DOUBLE_EQ(progress.back().Seconds, 12);
}

TEST(Parakeet, FailuresReturnNoPartialResult) {
  auto s = std::make_shared<script>();
  s->answers = {decoded{"fine", {}, {}, {}, {}}, Fail(MakeError(KindInternal, "sherpa-onnx gave no result"))};
  auto rec = makeRec(s, {{kRate, kRate}, {5 * kRate, kRate}});
  std::vector<float> track(8 * kRate, 0.01f);
  auto r = rec->Transcribe(Context::Background(), track, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "asr: internal: sherpa-onnx gave no result");

  track[100] = std::numeric_limits<float>::infinity();
  r = rec->Transcribe(Context::Background(), track, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "input");
  EXPECT_EQ(msgOf(r.error()), "sample 100 is not a finite number");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  track[100] = 0;
  r = rec->Transcribe(ctx, track, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "canceled");

  // An empty track: no pieces, a result of nothing.
  r = rec->Transcribe(Context::Background(), {}, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Chunks, 0);
  EXPECT_TRUE(r->Segments.empty());
}

TEST(Parakeet, CloseFromAnotherThreadEndsTheTranscription) {
  auto s = std::make_shared<script>();
  s->hold = true;
  auto rec = makeRec(s, {{kRate, kRate}, {5 * kRate, kRate}, {9 * kRate, kRate}});
  const std::vector<float> track(12 * kRate, 0.01f);
  quillon::Result<Result> r = Fail("not run");
  std::thread t([&] { r = rec->Transcribe(Context::Background(), track, nullptr); });
  {
    std::unique_lock l(s->mu);
    s->cv.wait(l, [&] { return s->holding; });  // the first piece is being decoded
  }
  std::atomic<bool> closing = false;
  std::thread closer([&] {
    closing = true;
    (void)rec->Close();
  });
  while (!closing) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // Close has cancelled and now waits for the piece
  {
    std::lock_guard l(s->mu);
    s->hold = false;
  }
  s->cv.notify_all();
  t.join();
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "closed");
  EXPECT_EQ(msgOf(r.error()), "closed during the transcription");
  EXPECT_EQ(s->lengths.size(), 1u);  // the piece under way finished; no other began

  r = rec->Transcribe(Context::Background(), track, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "closed");
  EXPECT_EQ(msgOf(r.error()), "");
  EXPECT_TRUE(rec->Close());
}

// ---------------------------------------------------------------------------------------------
// Engine selection

TEST(Load, ChoosesTheEngineExactly) {
  const fixtures::TempDir tmp("asr-load");
  const std::filesystem::path dir = tmp.path();
  std::ofstream(dir / "silero_vad.onnx") << "placeholder";  // present, so the engine's own file is looked at

  const auto load = [&](std::string engine) {
    Config cfg;
    cfg.Engine = std::move(engine);
    cfg.ModelsDir = dir.string();
    return Load(cfg);
  };
  auto r = load("Parakeet");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "asr: engine: unknown transcription engine");
  for (std::string e : {"", "whisper"}) {
    r = load(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(kindOf(r.error()), "model_missing");
    EXPECT_EQ(As<asr::Error>(r.error())->Path, (dir / "ggml-large-v3-turbo-q5_0.bin").string()) << e;
  }
  r = load("parakeet");
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "model_missing");
  EXPECT_EQ(As<asr::Error>(r.error())->Path,
            (dir / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8" / "encoder.int8.onnx").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::asr

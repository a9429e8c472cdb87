// The separator on the real sherpa-onnx library with generated random-weight segmentation and
// embedding models. They separate nothing meaningful: the tests check what our code guarantees
// (progress, cleaning, cancellation, the process-wide lock), never who spoke when.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/diarize/diarize.h"
#include "engine/diarize/internal.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::diarize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 16000;

class DiarizeLibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new fixtures::TempDir("diarize-lib");
    dir_ = new fs::path(tmp_->path());
    speech_ = new std::vector<float>(
        fixtures::Speak("Seven budget reviews are scheduled for Monday morning.", *dir_, "s"));
    other_ = new std::vector<float>(fixtures::Speak("Hush, quiet, zigzag fizz; whoosh!", *dir_, "o"));
    ASSERT_GT(speech_->size(), static_cast<size_t>(kRate));
    ASSERT_GT(other_->size(), static_cast<size_t>(kRate / 2));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
    delete speech_;
    delete other_;
  }
  // A separation a test gave up on may still run; the next test must not find the lock taken.
  void TearDown() override { std::lock_guard idle(separationLock()); }

  static Models models() {
    const fs::path m = QUILLON_ONNX_TEST_MODELS;
    return {(m / "segmentation.onnx").string(), (m / "embedding.onnx").string()};
  }
  // About `seconds` of two different sentences in turn, with pauses.
  static std::vector<float> track(double seconds) {
    std::vector<float> out;
    for (int i = 0; static_cast<double>(out.size()) < seconds * kRate; ++i) {
      fixtures::AppendQuiet(out, 0.7);
      const std::vector<float>& s = i % 3 == 2 ? *other_ : *speech_;
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }

  static fixtures::TempDir* tmp_;
  static fs::path* dir_;
  static std::vector<float>* speech_;
  static std::vector<float>* other_;
};
fixtures::TempDir* DiarizeLibTest::tmp_;
fs::path* DiarizeLibTest::dir_;
std::vector<float>* DiarizeLibTest::speech_;
std::vector<float>* DiarizeLibTest::other_;

TEST_F(DiarizeLibTest, SeparatesWithRisingProgress) {
  auto d = New(models());
  std::vector<float> t = track(60);
  const double duration = static_cast<double>(t.size()) / kRate;
  std::vector<double> progress;
  auto r = d->Diarize(Context::Background(), std::move(t), Params{0, 0, 0, 2},
                      [&](double f) { progress.push_back(f); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_DOUBLE_EQ(r->Duration, duration);
  ASSERT_FALSE(r->Turns.empty());
  int seen = -1;
  for (size_t i = 0; i < r->Turns.size(); ++i) {
    const Turn& turn = r->Turns[i];
    EXPECT_LT(turn.Start, turn.End);
    EXPECT_GE(turn.Start, 0);
    if (i > 0) {
      EXPECT_LE(r->Turns[i - 1].Start, turn.Start);
    }
    EXPECT_LE(turn.Speaker, seen + 1);  // ids in order of first appearance
    seen = std::max(seen, turn.Speaker);
  }
  EXPECT_EQ(r->Speakers, seen + 1);
  EXPECT_EQ(r->Merge.Outcome, "done") << r->Merge.JSON().Encode();
  EXPECT_GE(r->Merge.Before, 2);
  EXPECT_EQ(r->Merge.After, r->Speakers);
  EXPECT_FLOAT_EQ(r->Merge.Threshold, 0.3f);

  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), 0.02);
  EXPECT_EQ(progress[1], 0.05);
  EXPECT_EQ(progress.back(), 1.0);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double f) { return f > 0.30 && f <= 0.92; }));
  EXPECT_TRUE(std::find(progress.begin(), progress.end(), 0.93) != progress.end());
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double f) { return f > 0.93 && f < 1; }));
}

TEST_F(DiarizeLibTest, KnownSpeakerCountSkipsTheMerge) {
  auto d = New(models());
  auto r = d->Diarize(Context::Background(), track(20), Params{2, 0, 0, 2}, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(
      r->Merge.JSON().Encode(),
      R"({"outcome":"not_run","before":0,"after":0,"threshold":0,"distances":null,"nearest":0,"seconds":0})");
}

// Silence: the library finds nobody, and its empty result is freed all the same (the sanitizer
// build's leak check would report it otherwise).
TEST_F(DiarizeLibTest, SilenceGivesNoTurns) {
  auto d = New(models());
  auto r =
      d->Diarize(Context::Background(), std::vector<float>(5 * kRate, 0.0f), Params{0, 0, 0, 2}, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Turns.empty());
  EXPECT_EQ(r->Speakers, 0);
  EXPECT_DOUBLE_EQ(r->Duration, 5);
  EXPECT_EQ(r->Merge.Outcome, "not_run");
}

// A cancelled call returns at once and its caller may free everything it handed over; the native
// work goes on in the background, holding the process-wide lock, and the next call waits for it.
// Under the sanitizer build a late progress call into the freed state would be reported.
TEST_F(DiarizeLibTest, CancelReturnsAtOnceAndTheNextCallWaits) {
  auto d = New(models());
  struct callerState {
    std::atomic<bool> native{false};
    std::vector<double> seen;
  };
  auto* state = new callerState;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  quillon::Result<Result> first = Fail("not run");
  std::thread caller([&, ctx = ctx] {
    first = d->Diarize(ctx, track(300), Params{0, 0, 0, 2}, [state](double f) {
      state->seen.push_back(f);
      if (f >= 0.30) state->native = true;
    });
  });
  while (!state->native) std::this_thread::sleep_for(1ms);
  const auto t0 = Clock::now();
  cancel();
  caller.join();
  const auto returned = Clock::now() - t0;
  delete state;  // the caller's progress state is gone while the native work still runs

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "diarize: canceled: diarization canceled: " + ErrCanceled.Text());
  EXPECT_LT(returned, 1s);                    // far less than the native work still to do
  EXPECT_FALSE(separationLock().try_lock());  // the abandoned native call still holds the lock

  std::atomic<bool> started = false;
  Clock::time_point startedAt;
  std::thread next([&] {
    auto r = d->Diarize(Context::Background(), track(10), Params{0, 0, 0, 2}, [&](double) {
      if (!started.exchange(true)) startedAt = Clock::now();
    });
    EXPECT_TRUE(r) << r.error().Text();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(started);  // its first report comes only once it holds the lock
  next.join();
  EXPECT_TRUE(started);
  EXPECT_GT(startedAt - t0, 300ms);
}

TEST_F(DiarizeLibTest, CancelledBeforeTheLockIsFree) {
  auto d = New(models());
  // A first call that runs for a while holds the lock ...
  std::thread first([&] {
    EXPECT_TRUE(d->Diarize(Context::Background(), track(120), Params{2, 0, 0, 2}, nullptr));
  });
  std::this_thread::sleep_for(100ms);
  // ... so a second one waits, and gives up before it starts.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  (void)cancel;
  auto r = d->Diarize(ctx, track(5), Params{}, nullptr);
  first.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(As<Error>(r.error())->Kind, "canceled");
  EXPECT_EQ(As<Error>(r.error())->Message, "diarization canceled");
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace quillon::diarize

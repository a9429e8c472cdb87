// The recorder's handling of system-audio buffers (format changes, buffers it cannot use, late
// buffers around a restart) and of calls that come too late.
#include "capturelib/recorder.h"

#include <filesystem>

#include "capturelib/sim_test_util.h"

namespace quillon::capturelib::testing {
namespace {

using K = Event::Kind;

class RecorderTest : public SimTest {};

TEST_F(RecorderTest, AFormatChangeContinuesTheSameTrack) {
  Scenario sc = VirtualScenario();
  sc.events.push_back(FormatChange(4, K::systemFormat, {44100, 1, true, true}, 4410));
  sc.events.push_back(FormatChange(7, K::systemFormat, {16000, 2, true, true}, 1600));
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(10);
  ASSERT_EQ(bn_capture_stop(), 0);
  // 4 s at 48 kHz, 3 s at 44.1 kHz, 3 s at 16 kHz: every buffer converted, none lost.
  EXPECT_EQ(frames("system.caf"), 160'000);
  const TrackReadBack sys = track("system.caf");
  double sum = 0;
  for (std::size_t i = 8'000; i < sys.Samples.size(); ++i) sum += sys.Samples[i] * sys.Samples[i];
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(sys.Samples.size() - 8'000)), 0.25 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(texts().size(), 3u);
}

TEST_F(RecorderTest, BuffersItCannotUseAreLostAndSaidSo) {
  Scenario sc = VirtualScenario();
  Event undecodable = At(2, K::systemBadBuffers);
  undecodable.count = 2;
  sc.events.push_back(undecodable);
  Event copy = At(3, K::systemBadBuffers);
  copy.count = 1;
  copy.status = -50;
  sc.events.push_back(copy);
  Event ints = At(4, K::systemFormat);
  ints.format = platform::AudioFormat{48000, 2, false, false};  // not float: dropped, not said
  sc.events.push_back(ints);
  Event floats = At(5, K::systemFormat);
  floats.format = platform::AudioFormat{48000, 2, true, false};
  sc.events.push_back(floats);
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(6);
  ASSERT_EQ(bn_capture_stop(), 0);
  EXPECT_EQ(Collector::get().starting("Could not decode the system audio format").size(), 2u);
  EXPECT_EQ(times("System audio conversion error: -50"), std::vector<double>{3.1});
  // Their time is silence: the track keeps the recording's clock.
  EXPECT_EQ(frames("system.caf"), 6 * 16000);
}

TEST_F(RecorderTest, AStreamThatNeverDeliversLeavesNoSystemTrack) {
  Scenario sc = VirtualScenario();
  sc.system.firstAudioAfter = 100;
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(5);
  ASSERT_EQ(bn_capture_stop(), 0);
  const store::Meta m = meta();
  EXPECT_EQ(m.State, "recorded");
  EXPECT_EQ(m.TrackStartOffsets.count("system"), 0u);
  EXPECT_EQ(m.TrackStartOffsets.count("mic"), 1u);
  EXPECT_EQ(m.Tracks.at("system"), "audio/system.caf");
  EXPECT_FALSE(std::filesystem::exists(path("audio/system.caf")));
  auto t = LoadTrack(path("audio/system.caf"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, TrackStatus::Absent);
}

// The old stream's buffers that come after its stop (a platform breaking the barrier) must not
// land behind the silence that already stands for their time.
TEST_F(RecorderTest, LateBuffersOfARestartedStreamAreDropped) {
  Scenario sc = VirtualScenario();
  sc.lateBuffers = 5;
  sc.lateAfterReturn = true;
  sc.events.push_back(At(20, K::systemError));
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(40);
  EXPECT_EQ(sim->systemStats().late, 5);
  ASSERT_EQ(bn_capture_stop(), 0);
  EXPECT_EQ(frames("system.caf"), clockFrames(meta(), "system", 40, 40) + 1600);
}

TEST_F(RecorderTest, OperationsAfterTheStopChangeNothing) {
  install(VirtualScenario());
  std::vector<std::string> lines;
  std::mutex mu;
  auto rec = Recorder::create(sim, dir.path(), [&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  });
  Status st;
  sim->runBlocking([&] { st = rec->start(); });
  ASSERT_TRUE(st);
  sim->advanceTo(2);
  sim->runBlocking([&] { st = rec->stop(); });
  ASSERT_TRUE(st);
  const std::string metaPath = path(".brindle/recording/meta.json");
  const std::string after = store::testing::ReadText(metaPath);
  store::testing::WriteText(metaPath, "changed by someone else");

  // A second stop, a warning, a restart: nothing is written or started, nothing logged.
  sim->runBlocking([&] { st = rec->stop(); });
  EXPECT_TRUE(st);
  rec->appendWarning("too late");
  bool restarted = false;
  sim->runBlocking([&] { restarted = rec->restartSystemAudioChecked(); });
  EXPECT_TRUE(restarted);
  EXPECT_FALSE(rec->stopMicrophoneForRestart(true));
  EXPECT_FALSE(rec->micTrackBytes());
  EXPECT_EQ(store::testing::ReadText(metaPath), "changed by someone else");
  EXPECT_EQ(sim->systemStats().made, 1);
  EXPECT_EQ(lines.back(), "Recording stopped");
  EXPECT_NE(after.find("\"recorded\""), std::string::npos);
}

TEST_F(RecorderTest, AMicrophoneThatNeverStartedIsNotRestarted) {
  Scenario sc = VirtualScenario();
  sc.mic.format = {0, 0, true, false};
  install(sc);
  std::vector<std::string> lines;
  auto rec = Recorder::create(sim, dir.path(), [&](const std::string& l) { lines.push_back(l); });
  Status st;
  sim->runBlocking([&] { st = rec->start(); });
  ASSERT_TRUE(st);
  const auto before = lines;
  EXPECT_FALSE(rec->stopMicrophoneForRestart(true));
  EXPECT_FALSE(rec->micTrackBytes());
  EXPECT_EQ(lines, before);
  EXPECT_EQ(rec->diagnosticLine(), "Diagnostics: engine running=false input=0Hz/0ch mic.caf=none bytes");
  sim->runBlocking([&] { st = rec->stop(); });
  EXPECT_TRUE(st);
}

}  // namespace
}  // namespace quillon::capturelib::testing

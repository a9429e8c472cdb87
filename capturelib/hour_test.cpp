// An hour of simulated recording with every kind of trouble the watchdog handles: both tracks must
// end exactly as long as the clock says, with every delivered microphone sample in its place once.
#include "capturelib/sim_test_util.h"

namespace quillon::capturelib::testing {
namespace {

using K = Event::Kind;

TEST(HourRecording, TracksHaveExactlyTheExpectedLength) {
  // Buffers of one second keep the hour quick; everything happens on their seconds.
  Scenario sc = VirtualScenario();
  sc.system.format = {16000, 2, true, true};
  sc.system.block = 16000;
  sc.system.signal = Signal{Signal::Kind::dc, 0, 0, 0.25};
  sc.mic.block = 16000;
  auto add = [&](double at, K kind) -> Event& {
    sc.events.push_back(At(at, kind));
    return sc.events.back();
  };
  add(600, K::systemError);   // restarted at 601
  add(1200, K::micStall);     // dead until rebuilt: at 1206, filled at 1206.2
  add(1500, K::systemError);  // three failed attempts, restarted at 1518
  add(1500, K::systemStartFailures).count = 3;
  Event& resampled = add(1800, K::systemFormat);  // the stream changes its format twice
  resampled.format = platform::AudioFormat{48000, 2, true, false};
  resampled.block = 48000;
  Event& mono = add(2400, K::systemFormat);
  mono.format = platform::AudioFormat{16000, 1, true, false};
  mono.block = 16000;
  add(2400, K::deviceInput);                        // rebuilt at 2401, filled at 2401.2
  Event& reconfigured = add(2701.2, K::micFormat);  // the engine reconfigures, same format
  reconfigured.format = platform::AudioFormat{16000, 1, true, false};
  reconfigured.block = 16000;
  add(3000, K::systemError);  // restarted at 3001
  add(3300, K::screenWake);   // nothing pending: nothing happens

  store::testing::TempDir dir;
  auto sim = SimPlatform::create(sc);
  platform::Install(sim);
  Collector::get().reset(sim);
  ASSERT_EQ(bn_capture_start(dir.path().c_str(), &Collector::callback), 0);
  sim->advanceTo(3600);
  ASSERT_EQ(bn_capture_stop(), 0);

  Collector& c = Collector::get();
  EXPECT_EQ(c.times("System audio restarted"), (std::vector<double>{601, 1518, 3001}));
  EXPECT_EQ(c.times("System audio restart failed: "), (std::vector<double>{1501, 1503, 1508}));
  EXPECT_EQ(c.times("Microphone stalled; restarting the audio engine"), std::vector<double>{1206});
  EXPECT_EQ(c.times("Audio device changed; rebuilding the microphone"), std::vector<double>{2401});
  EXPECT_EQ(c.times("Audio configuration changed; reattaching microphone"), std::vector<double>{2701.2});
  EXPECT_TRUE(c.times("Screen available again").empty());
  EXPECT_TRUE(c.times("Microphone write error").empty());
  EXPECT_TRUE(c.times("System audio write error").empty());

  const store::Meta m = ReadMeta(dir.path());
  EXPECT_EQ(m.State, "recorded");
  EXPECT_DOUBLE_EQ(m.DurationSeconds, 3600);
  EXPECT_EQ(m.EndedAt, "2024-05-01T13:00:00Z");

  {
    auto sys = LoadTrack(dir / "audio/system.caf");
    ASSERT_TRUE(sys);
    // The time since the first audio and the head start of the first buffer, one second here.
    EXPECT_EQ(static_cast<std::int64_t>(sys->Samples.size()),
              SimTest::clockFrames(m, "system", 3600, 3600) + 16000);
    EXPECT_EQ(sys->Samples.size(), 3600 * 16000);
  }
  auto mic = LoadTrack(dir / "audio/mic.caf");
  ASSERT_TRUE(mic);
  // The microphone's last buffer before the stop arrived at 3599.2; the track still ends at the
  // stop, with silence for what never arrived.
  EXPECT_EQ(static_cast<std::int64_t>(mic->Samples.size()),
            SimTest::clockFrames(m, "mic", 3600, 3600) + 16000);
  EXPECT_EQ(CheckSequence(mic->Samples), sim->micStats().frames);

  platform::Install(nullptr);
  Collector::get().reset(nullptr);
}

}  // namespace
}  // namespace quillon::capturelib::testing

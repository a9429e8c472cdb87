// The track watchdog over the simulated platform: system-audio restarts with their pauses and gap
// filling, microphone rebuilds after stalls and device changes, the silence warning, and nothing
// after the stop.
#include <future>

#include "capturelib/sim_test_util.h"

namespace quillon::capturelib::testing {
namespace {

using K = Event::Kind;

class WatchdogTest : public SimTest {
 protected:
  // Lines without the ones every recording has.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const std::string& t : texts()) {
      if (t.starts_with("Microphone tap: ") || t == "Recording started" || t == "Recording stopped") continue;
      out.push_back(t);
    }
    return out;
  }
};

TEST_F(WatchdogTest, AStreamErrorRestartsTheSystemAudioAndFillsTheGap) {
  Scenario sc = VirtualScenario();
  Event e = At(30, K::systemError);
  e.text = "The display was disconnected";
  sc.events.push_back(e);
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(60);
  ASSERT_EQ(bn_capture_stop(), 0);

  EXPECT_EQ(events(), (std::vector<std::string>{"Stream error: The display was disconnected",
                                                "System audio gap filled: 1.0 s", "System audio restarted"}));
  EXPECT_EQ(times("System audio restarted"), std::vector<double>{31});
  EXPECT_EQ(sim->systemStats().made, 2);
  const store::Meta m = meta();
  // The track holds the time since its first audio, plus the head start of its first buffer.
  EXPECT_EQ(frames("system.caf"), clockFrames(m, "system", 60, 60) + 1600);
  // The gap is digital silence at exactly the second the stream was away: audio up to the error,
  // silence up to the restart, audio again.
  const TrackReadBack sys = track("system.caf");
  const std::size_t gapStart = 30 * 16000, gapEnd = 31 * 16000;
  for (std::size_t i = gapStart; i < gapEnd; ++i) ASSERT_EQ(sys.Samples[i], 0.0f) << i;
  EXPECT_NE(sys.Samples[gapStart - 100], 0.0f);
  EXPECT_NE(sys.Samples[gapEnd + 100], 0.0f);
}

TEST_F(WatchdogTest, FailedRestartsBackOffAndTellOnce) {
  Scenario sc = VirtualScenario();
  sc.events.push_back(At(10, K::systemError));
  Event failures = At(10, K::systemStartFailures);
  failures.count = 6;
  sc.events.push_back(failures);
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(200);
  ASSERT_EQ(bn_capture_stop(), 0);

  // Attempts 1, 2, 5, 10, 20 and 30 s apart; the seventh succeeds.
  EXPECT_EQ(times("System audio restart failed: "), (std::vector<double>{11, 13, 18, 28, 48, 78}));
  EXPECT_EQ(times("System audio restarted"), std::vector<double>{108});
  EXPECT_EQ(times("System audio could not be restarted: still trying"), std::vector<double>{28});
  // Each attempt fills the gap up to its own moment; the track stays on the clock.
  const store::Meta m = meta();
  EXPECT_EQ(frames("system.caf"), clockFrames(m, "system", 200, 200) + 1600);
}

TEST_F(WatchdogTest, ARestartThatSoonFailsAgainWaitsLonger) {
  Scenario sc = VirtualScenario();
  sc.events.push_back(At(10, K::systemError));
  Event failures = At(10, K::systemStartFailures);
  failures.count = 1;
  sc.events.push_back(failures);                 // fails at 11, restarted at 13: one failure
  sc.events.push_back(At(20, K::systemError));   // within 60 s of it: the count stays, 2 s
  sc.events.push_back(At(100, K::systemError));  // 60 s and more after the last restart: 1 s
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(120);
  ASSERT_EQ(bn_capture_stop(), 0);
  EXPECT_EQ(times("System audio restart failed: "), std::vector<double>{11});
  EXPECT_EQ(times("System audio restarted"), (std::vector<double>{13, 22, 101}));
}

TEST_F(WatchdogTest, TheScreenComingBackBringsTheNextAttemptForward) {
  Scenario sc = VirtualScenario();
  sc.events.push_back(At(5, K::screenUnlock));  // no retry pending: nothing
  sc.events.push_back(At(10, K::systemError));
  Event failures = At(10, K::systemStartFailures);
  failures.count = 4;
  sc.events.push_back(failures);
  // Attempts fail at 11, 13, 18, 28; the next would come at 48.
  sc.events.push_back(At(30, K::screenWake));
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(60);
  ASSERT_EQ(bn_capture_stop(), 0);
  EXPECT_EQ(times("Screen available again; trying the system audio"), std::vector<double>{30});
  EXPECT_EQ(times("System audio restarted"), std::vector<double>{32});
  EXPECT_EQ(events().front(), "Stream error: The stream was interrupted");
}

TEST_F(WatchdogTest, AStreamErrorDuringAnAttemptFailsIt) {
  Scenario sc = VirtualScenario();
  sc.system.startDelay = 3;                       // every start takes 3 s
  sc.events.push_back(At(10, K::systemError));    // attempt at 11, its stream runs at 14
  sc.events.push_back(At(12.5, K::systemError));  // the starting stream reports an error
  install(sc);
  // The start blocks its caller until the stream runs.
  auto started = std::async(std::launch::async, [this] { return start(); });
  ASSERT_TRUE(sim->waitForWaiting(1));
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  sim->advanceTo(3);
  ASSERT_EQ(started.get(), 0);
  sim->advanceTo(30);
  ASSERT_EQ(bn_capture_stop(), 0);
  // The attempt's stream did start, but the error during the attempt made it count as failed:
  // the next attempt came 2 s later.
  EXPECT_EQ(times("Stream error: "), (std::vector<double>{10, 12.5}));
  EXPECT_EQ(times("System audio restarted"), (std::vector<double>{14, 19}));
  EXPECT_TRUE(times("System audio restart failed").empty());
  // The stream began 3 s late; its offset says so.
  EXPECT_NEAR(meta().TrackStartOffsets["system"], 3.1, 1e-9);
}

TEST_F(WatchdogTest, AStoppedMicrophoneIsRebuiltAndItsGapFilled) {
  Scenario sc = VirtualScenario();
  Event stall = At(20, K::micStall);  // the running engine delivers nothing more
  sc.events.push_back(stall);
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(60);
  ASSERT_EQ(bn_capture_stop(), 0);

  // The last growth was seen at 20 (the buffer ending at 20 came first); 6 s later the restart,
  // 0.2 s after it the gap up to that moment filled, then the file grows again.
  EXPECT_EQ(events(), (std::vector<std::string>{"Microphone stalled; restarting the audio engine",
                                                "Microphone gap filled: 6.2 s", "Microphone recovered"}));
  EXPECT_EQ(times("Microphone stalled"), std::vector<double>{26});
  EXPECT_NEAR(times("Microphone gap filled")[0], 26.2, 1e-9);
  EXPECT_EQ(times("Microphone recovered"), std::vector<double>{27});
  EXPECT_EQ(sim->micStats().made, 2);
  const store::Meta m = meta();
  const TrackReadBack mic = track("mic.caf");
  EXPECT_EQ(static_cast<std::int64_t>(mic.Samples.size()), clockFrames(m, "mic", 60, 60) + 1600);
  EXPECT_EQ(CheckSequence(mic.Samples), sim->micStats().frames);
}

TEST_F(WatchdogTest, AStreamErrorBeforeTheWatchdogExistsIsOnlyLogged) {
  Scenario sc = VirtualScenario();
  sc.system.startDelay = 2;
  Event early = At(1, K::systemError);  // while the start still waits for the stream
  early.text = "early";
  sc.events.push_back(early);
  install(sc);
  auto started = std::async(std::launch::async, [this] { return start(); });
  ASSERT_TRUE(sim->waitForWaiting(1));
  sim->advanceTo(2);
  ASSERT_EQ(started.get(), 0);
  sim->advanceTo(30);
  ASSERT_EQ(bn_capture_stop(), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"Stream error: early"});
  EXPECT_EQ(sim->systemStats().made, 1);
}

TEST_F(WatchdogTest, AMicrophoneThatStaysDeadAfterAudioIsRestartedEverySevenSeconds) {
  Scenario sc = VirtualScenario();
  Event stall = At(20, K::micStall);
  stall.duration = 1000;  // no engine delivers any more
  sc.events.push_back(stall);
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(50);
  ASSERT_EQ(bn_capture_stop(), 0);
  // Each restart fills the gap, which the next check takes for growth.
  EXPECT_EQ(times("Microphone stalled; restarting the audio engine"), (std::vector<double>{26, 33, 40, 47}));
  EXPECT_EQ(times("Microphone recovered"), (std::vector<double>{27, 34, 41, 48}));
  EXPECT_EQ(frames("mic.caf"), clockFrames(meta(), "mic", 47.2, 50) + 1600);
}

TEST_F(WatchdogTest, AMicrophoneThatStaysDeadIsRestartedThenGivenUp) {
  Scenario sc = VirtualScenario();
  Event stall = At(0, K::micStall);
  stall.duration = 1000;  // no engine delivers
  sc.events.push_back(stall);
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(130);
  ASSERT_EQ(bn_capture_stop(), 0);
  // No audio ever came, so there is no gap to fill: restarts 6, 18, 42, 66, 90 s after the first
  // check (t = 1) and the give-up at 114 s.
  EXPECT_EQ(times("Microphone stalled; restarting the audio engine"),
            (std::vector<double>{7, 19, 43, 67, 91}));
  EXPECT_EQ(times("Could not reattach the microphone: it stopped and could not be restarted"),
            std::vector<double>{115});
  EXPECT_TRUE(times("Microphone gap filled").empty());
  EXPECT_EQ(meta().TrackStartOffsets.count("mic"), 0u);
}

TEST_F(WatchdogTest, ADeviceChangeRebuildsTheMicrophone) {
  Scenario sc = VirtualScenario();
  sc.events.push_back(At(10.5, K::deviceOutput));
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(20);
  ASSERT_EQ(bn_capture_stop(), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"Default audio device changed: output",
                                                "Audio device changed; rebuilding the microphone",
                                                "Microphone gap filled: 0.2 s"}));
  EXPECT_EQ(times("Audio device changed"), std::vector<double>{12});
  const store::Meta m = meta();
  const TrackReadBack mic = track("mic.caf");
  EXPECT_EQ(static_cast<std::int64_t>(mic.Samples.size()), clockFrames(m, "mic", 20, 20) + 1600);
  EXPECT_EQ(CheckSequence(mic.Samples), sim->micStats().frames);
}

TEST_F(WatchdogTest, ConfigurationChanges) {
  Scenario sc = VirtualScenario();
  sc.events.push_back(FormatChange(5, K::micFormat, {48000, 1, true, false}, 4800));
  sc.events.push_back(FormatChange(10, K::micFormat, {44100, 1, true, false}, 4410, 48000));
  sc.events.push_back(FormatChange(20, K::micFormat, {44100, 1, true, false}, 4410));
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(30);
  ASSERT_EQ(bn_capture_stop(), 0);
  const std::vector<std::string> want = {
      // 5: the rates agree: the tap is put back at once.
      "Audio configuration changed; reattaching microphone",
      "Microphone tap: 48000Hz/1ch → 16000Hz/1ch",
      // 10: the rates still differ: the tap stays off and the file stops growing.
      "Audio configuration changed; reattaching microphone",
      "Microphone format still changing; waiting for the rebuild",
      // 16: stalled; the gap is filled but the new engine cannot take the format yet.
      "Microphone stalled; restarting the audio engine",
      "Microphone gap filled: 6.2 s",
      "Microphone restart failed: Could not create the microphone audio format",
      "Microphone recovered",  // the filled gap counts as growth
      // 23: the rates agree since 20; the next rebuild works.
      "Microphone stalled; restarting the audio engine",
      "Microphone gap filled: 7.0 s",
      "Microphone tap: 44100Hz/1ch → 16000Hz/1ch",
      "Microphone recovered",
  };
  std::vector<std::string> got;
  for (const std::string& t : texts()) {
    if (t != "Microphone tap: 16000Hz/1ch → 16000Hz/1ch" && t != "Recording started" &&
        t != "Recording stopped") {
      got.push_back(t);
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(times("Microphone stalled"), (std::vector<double>{16, 23}));
  EXPECT_EQ(frames("mic.caf"), clockFrames(meta(), "mic", 30, 30) + 1600);
}

TEST_F(WatchdogTest, SilenceIsReportedOncePerStretch) {
  Scenario sc = VirtualScenario();
  sc.mic.signal.kind = Signal::Kind::silence;
  Event loud = At(30, K::micSignal);
  loud.signal = Signal{};
  sc.events.push_back(loud);
  Event quiet = At(31, K::micSignal);
  quiet.signal = Signal{Signal::Kind::silence};
  sc.events.push_back(quiet);
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(50);
  ASSERT_EQ(bn_capture_stop(), 0);
  // Ten seconds of silent audio by the check at 10; the louder second up to 31 re-arms it, and ten
  // more silent seconds report again.
  EXPECT_EQ(times("Microphone silent: only digital silence for 10 s"), (std::vector<double>{10, 41}));
}

TEST_F(WatchdogTest, NothingHappensAfterTheStop) {
  Scenario sc = VirtualScenario();
  sc.events.push_back(At(10, K::systemError));
  sc.events.push_back(At(10, K::deviceInput));
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(10.5);  // a restart is due at 11, a rebuild at 11
  ASSERT_EQ(bn_capture_stop(), 0);
  const auto before = texts();
  EXPECT_EQ(before.back(), "Recording stopped");
  sim->advanceTo(200);
  EXPECT_EQ(texts(), before);
  EXPECT_EQ(sim->systemStats().made, 1);
  EXPECT_EQ(sim->micStats().made, 1);
}

TEST_F(WatchdogTest, DiagnosticsInDevelopmentBuilds) {
  Scenario sc = VirtualScenario();
  sc.identity = "com.norvik.quillon.dev";
  sc.events.push_back(At(5, K::micStall));
  install(sc);
  ASSERT_EQ(start(), 0);
  sim->advanceTo(10.5);
  ASSERT_EQ(bn_capture_stop(), 0);
  // Every fifth check: at 5 there is no earlier size to compare; at 10 mic.caf has not grown.
  EXPECT_EQ(times("Diagnostics: "), std::vector<double>{10});
  EXPECT_EQ(Collector::get().starting("Diagnostics: ")[0].text,
            "Diagnostics: engine running=true input=16000Hz/1ch mic.caf=160068 bytes");
}

}  // namespace
}  // namespace quillon::capturelib::testing

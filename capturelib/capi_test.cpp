// The C interface over the simulated platform: a recording from start to stop, the result codes,
// the failed starts and what they leave in meta.json, the microphone's fallbacks, the permission
// line and the requests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "capturelib/sim_test_util.h"

namespace quillon::capturelib::testing {
namespace {

// The exact message a refused screen permission leaves in meta.json's error and after "Recording
// failed: " in the log.
const char* kPermissionText =
    "Screen & System Audio permission is required. Enable Brindle in System Settings → Privacy & Security → "
    "Screen & System Audio Recording, then restart Brindle.";

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// Adds nothing to SimTest: install, start, meta, path, texts and the sim clock all come from
// there.
class CaptureTest : public SimTest {};

TEST_F(CaptureTest, RecordsBothTracksAndTheRecord) {
  install(VirtualScenario());
  ASSERT_EQ(start(), 0);
  // Started at time 0: meta.json says "recording"; mic.caf exists from the microphone's start,
  // system.caf only from the first system buffer.
  store::Meta m = meta();
  EXPECT_EQ(m.State, "recording");
  EXPECT_EQ(m.StartedAt, "2024-05-01T12:00:00Z");
  // Nothing has arrived at time 0, so no offset is known yet; they appear only with the first
  // buffers.
  EXPECT_TRUE(m.TrackStartOffsets.empty());
  EXPECT_EQ(m.Tracks,
            (std::map<std::string, std::string>{{"mic", "audio/mic.caf"}, {"system", "audio/system.caf"}}));
  EXPECT_TRUE(Exists(path("audio/mic.caf")));
  EXPECT_FALSE(Exists(path("audio/system.caf")));

  // Moving the simulated clock to 10 s makes the stop land ten seconds after the start, which
  // fixes EndedAt and DurationSeconds.
  sim->advanceTo(10);
  ASSERT_EQ(bn_capture_stop(), 0);
  m = meta();
  EXPECT_EQ(m.State, "recorded");
  EXPECT_EQ(m.EndedAt, "2024-05-01T12:00:10Z");
  EXPECT_DOUBLE_EQ(m.DurationSeconds, 10);
  // Each offset is the arrival of the track's first buffer.
  EXPECT_NEAR(m.TrackStartOffsets["system"], 0.1, 1e-9);
  EXPECT_NEAR(m.TrackStartOffsets["mic"], 0.1, 1e-9);
  EXPECT_TRUE(m.Warnings.empty());
  EXPECT_TRUE(m.Error.empty());

  // Every buffer up to the stop, none lost: 100 of 1600 frames each.
  EXPECT_EQ(frames("system.caf"), 160'000);
  // The first buffer arrives at 0.1 s carrying 1600 frames, so 9.9 s of clock at 16 kHz (158,400
  // frames) plus that head start of 1600 gives the 160,000 above.
  EXPECT_EQ(frames("system.caf"), clockFrames(m, "system", 10, 10) + 1600);
  const TrackReadBack mic = track("mic.caf");
  ASSERT_EQ(mic.Samples.size(), 160'000u);
  // 16 kHz passes through unchanged: sample p is the source's sample p.
  for (std::size_t p = 0; p < mic.Samples.size(); ++p) {
    // The source is a ramp: sample p is ((p mod 32767) + 1) / 32768, so sample 0 is 1/32768 and it
    // wraps after 32767 samples; any drop, repeat or change shows at its index.
    ASSERT_EQ(mic.Samples[p], static_cast<float>((p % 32767) + 1) / 32768.0f) << p;
  }
  // The system tone (440 Hz, 0.25) comes through the resampler at its level.
  const TrackReadBack sys = track("system.caf");
  double sum = 0;
  // The first 1600 frames are left out of the level measurement.
  for (std::size_t i = 1600; i < sys.Samples.size(); ++i) sum += sys.Samples[i] * sys.Samples[i];
  // A sine of amplitude 0.25 has an RMS of 0.25/√2, about 0.1768, allowed to differ by 0.002.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(sys.Samples.size() - 1600)), 0.25 / std::sqrt(2.0), 0.002);

  EXPECT_EQ(texts(), (std::vector<std::string>{"Microphone tap: 16000Hz/1ch → 16000Hz/1ch",
                                               "Recording started", "Recording stopped"}));
}

TEST_F(CaptureTest, ResultCodesAndCallingOrder) {
  install(VirtualScenario());
  // Calls in the wrong state return 1: stop and add_warning with nothing running.
  EXPECT_EQ(bn_capture_stop(), 1);
  EXPECT_EQ(bn_capture_add_warning("nothing runs"), 1);
  // A null session path returns 2 even with a valid callback.
  EXPECT_EQ(bn_capture_start(nullptr, &Collector::callback), 2);

  ASSERT_EQ(start(), 0);
  // A second start is refused and its callback never used; the first keeps its lines.
  static std::atomic<int> secondCalls{0};
  store::testing::TempDir other;
  EXPECT_EQ(bn_capture_start(other.path().c_str(), [](const char*) { ++secondCalls; }), 1);
  // A refused start creates nothing in its folder.
  EXPECT_FALSE(Exists(other / "audio"));
  // Slashes and markup characters are accepted while recording; the raw meta.json must later hold
  // them unescaped.
  EXPECT_EQ(bn_capture_add_warning("Disk space is low: a/b <&>"), 0);
  // A null warning is refused with 1 and adds nothing.
  EXPECT_EQ(bn_capture_add_warning(nullptr), 1);
  sim->advanceTo(2);
  EXPECT_EQ(bn_capture_stop(), 0);
  // Once stopped, a second stop and a late warning both return 1.
  EXPECT_EQ(bn_capture_stop(), 1);
  EXPECT_EQ(bn_capture_add_warning("too late"), 1);
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(texts().back(), "Recording stopped");

  // Read as raw text to check the escaping itself, not only the decoded value.
  const std::string raw = store::testing::ReadText(path(".brindle/recording/meta.json"));
  EXPECT_NE(raw.find("\"Disk space is low: a/b <&>\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"audio/mic.caf\""), std::string::npos);
  EXPECT_EQ(meta().Warnings, std::vector<std::string>{"Disk space is low: a/b <&>"});

  // The library records again after a stop.
  store::testing::TempDir again;
  // A null callback is allowed: the recording runs and no line is delivered anywhere.
  ASSERT_EQ(bn_capture_start(again.path().c_str(), nullptr), 0);  // no callback: records, logs nothing
  sim->advanceTo(3);
  ASSERT_EQ(bn_capture_stop(), 0);
  auto t = LoadTrack(again / "audio/system.caf");
  ASSERT_TRUE(t);
  // The second recording started at 2 s and stopped at 3 s: one second at 16 kHz is 16,000
  // samples.
  EXPECT_EQ(t->Samples.size(), 16'000u);
}

// One failed-start case: how to spoil the scenario, the start's result code and the error expected
// in meta.json.
struct FailedStart {
  const char* name;
  std::function<void(Scenario&)> setup;
  int code;
  std::string error;
};

TEST_F(CaptureTest, FailedStartsLeaveARecordAndAllowANewStart) {
  const FailedStart cases[] = {
      {"no screen permission", [](Scenario& s) { s.screen = false, s.screenRequestGrants = false; }, 3,
       kPermissionText},
      {"no display", [](Scenario& s) { s.displays = 0; }, 4, "No display found"},
      {"displays unavailable", [](Scenario& s) { s.displaysError = "The content could not be listed"; }, 2,
       "The content could not be listed"},
      {"stream refused", [](Scenario& s) { s.streamError = "The stream could not be made"; }, 2,
       "The stream could not be made"},
      {"stream fails to start", [](Scenario& s) { s.system.startFailures = 1; }, 2,
       "The system audio stream could not be started"},
  };
  for (const FailedStart& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc = VirtualScenario();
    c.setup(sc);
    install(sc);
    store::testing::TempDir session;
    // Each case uses its own session folder, so the fixture's folder stays free for the restart
    // below.
    ASSERT_EQ(bn_capture_start(session.path().c_str(), &Collector::callback), c.code);
    const store::Meta m = ReadMeta(session.path());
    EXPECT_EQ(m.State, "recording_failed");
    EXPECT_EQ(m.Error, c.error);
    // The simulated clock has not moved, so the failure ends at the start time with a duration of
    // 0.
    EXPECT_EQ(m.EndedAt, "2024-05-01T12:00:00Z");
    EXPECT_EQ(m.DurationSeconds, 0);
    EXPECT_TRUE(m.Warnings.empty());
    // Only the failure line is delivered: no "Recording started" comes before it.
    EXPECT_EQ(texts(), std::vector<std::string>{"Recording failed: " + c.error});
    // A failed start leaves nothing running, so stop returns 1.
    EXPECT_EQ(bn_capture_stop(), 1);
    // The failure did not keep the library busy.
    ASSERT_EQ(start(), c.code == 2 && c.error.starts_with("The system audio") ? 0 : c.code);
    // The result is not checked: 1 after a failure, and for the success it ends the recording
    // before the next case installs its scenario.
    bn_capture_stop();
  }
}

TEST_F(CaptureTest, ScreenPermissionGrantedOnRequest) {
  Scenario sc = VirtualScenario();
  // Only the current permission is off; the scenario's request setting grants it, as the
  // successful start shows.
  sc.screen = false;
  install(sc);
  ASSERT_EQ(start(), 0);
  EXPECT_TRUE(sim->screenCaptureAllowed());
}

TEST_F(CaptureTest, AFolderThatCannotBeMadeLeavesNoRecord) {
  install(VirtualScenario());
  // A plain file stands where the session's parent folder should be, so the folder cannot be
  // created.
  store::testing::WriteText(dir / "file", "x");
  const std::string session = dir / "file/session";
  EXPECT_EQ(bn_capture_start(session.c_str(), &Collector::callback), 2);
  // Unlike the other failed starts, no folder and so no meta.json is left behind.
  EXPECT_FALSE(Exists(session));
  ASSERT_EQ(texts().size(), 1u);
  // Only the prefix is checked; the rest is the file system's error text.
  EXPECT_TRUE(texts()[0].starts_with("Recording failed: ")) << texts()[0];
}

struct MicFallback {
  const char* name;
  std::function<void(Scenario&)> setup;
  std::string error;
  bool micFile;                    // mic.caf was made before the failure
  std::vector<std::string> lines;  // before the warning
};

// Each case breaks the microphone in another way; the start still returns 0, the failure becomes
// one warning, and system audio records alone.
TEST_F(CaptureTest, AMicrophoneThatCannotStartOnlyWarns) {
  const MicFallback cases[] = {
      {"no input device",
       [](Scenario& s) {
         // A format of zero rate and zero channels fails before mic.caf is made.
         s.mic.format = {0, 0, true, false};
       },
       "Could not create the microphone audio format",
       false,
       {}},
      {"rates differ",
       [](Scenario& s) { s.mic.inputRate = 44100; },
       "Could not create the microphone audio format",
       true,
       {}},
      {"tap refused",
       [](Scenario& s) { s.mic.tapRefusals = 1; },
       "Could not create the microphone audio format",
       true,
       {"Microphone tap refused: The format is not supported by the input node"}},
      {"engine fails",
       [](Scenario& s) { s.mic.startFailures = 1; },
       "The audio engine could not be started",
       true,
       {"Microphone tap: 16000Hz/1ch → 16000Hz/1ch"}},
  };
  for (const MicFallback& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc = VirtualScenario();
    c.setup(sc);
    install(sc);
    store::testing::TempDir session;
    ASSERT_EQ(bn_capture_start(session.path().c_str(), &Collector::callback), 0);
    // Relative to now, since each start after the first finds the clock where the previous case
    // left it.
    sim->advanceTo(sim->now() + 3);
    ASSERT_EQ(bn_capture_stop(), 0);
    const std::string warning = "Microphone unavailable; only system audio was recorded: " + c.error;
    std::vector<std::string> want = c.lines;
    // The warning line comes before "Recording started", since the fallback is decided during the
    // start.
    want.push_back("Warning: " + warning);
    want.push_back("Recording started");
    want.push_back("Recording stopped");
    EXPECT_EQ(texts(), want);
    const store::Meta m = ReadMeta(session.path());
    EXPECT_EQ(m.Warnings, std::vector<std::string>{warning});
    EXPECT_EQ(m.State, "recorded");
    // The microphone never delivered, so it has no offset key.
    EXPECT_EQ(m.TrackStartOffsets.count("mic"), 0u);
    EXPECT_EQ(Exists(session / "audio/mic.caf"), c.micFile);
    auto sys = LoadTrack(session / "audio/system.caf");
    ASSERT_TRUE(sys);
    // Three seconds at 16 kHz: 48,000 samples of system audio.
    EXPECT_EQ(sys->Samples.size(), 48'000u);
  }
}

TEST_F(CaptureTest, TheRecordSurvivesAFailedFinalWrite) {
  install(VirtualScenario());
  ASSERT_EQ(start(), 0);
  sim->advanceTo(2);
  // The recording state folder is replaced by a file: the stop cannot write meta.json.
  const std::string rec = path(".brindle/recording");
  // Moving the state folder away and putting a file in its place makes the final write of
  // meta.json fail.
  std::filesystem::rename(rec, path(".brindle/moved"));
  store::testing::WriteText(rec, "not a folder");
  // The failed write makes stop return 2.
  EXPECT_EQ(bn_capture_stop(), 2);
  EXPECT_EQ(texts().back(), "Recording started");  // no "Recording stopped"
  store::Meta m;
  // The moved record still says "recording": the last write that succeeded was the one made at the
  // start.
  ASSERT_TRUE(store::DecodeObject(store::testing::ReadText(path(".brindle/moved/meta.json")), m));
  EXPECT_EQ(m.State, "recording");
  // Both tracks were closed before the write.
  EXPECT_EQ(frames("system.caf"), 32'000);
  EXPECT_EQ(frames("mic.caf"), 32'000);
  // The failed stop still ended the recording, so another stop returns 1.
  EXPECT_EQ(bn_capture_stop(), 1);
}

// Microphone codes 0 to 3 have names and any other value prints "unknown"; a missing identity
// prints "none"; the first argument is printed as is, spaces included, or "?" when there are none.
TEST_F(CaptureTest, PermissionLine) {
  struct Case {
    int mic;
    bool screen;
    std::optional<std::string> identity;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {3,
       true,
       std::nullopt,
       {"/opt/q/quillon-capture"},
       "screen_audio=authorized microphone=authorized identity=none"},
      {0,
       false,
       "com.norvik.quillon",
       {},
       "screen_audio=missing microphone=not_determined identity=com.norvik.quillon"},
      {1, true, std::nullopt, {"/a b/c"}, "screen_audio=authorized microphone=restricted identity=none"},
      {2, true, std::nullopt, {"x"}, "screen_audio=authorized microphone=denied identity=none"},
      {7, true, std::nullopt, {"x"}, "screen_audio=authorized microphone=unknown identity=none"},
  };
  for (const Case& c : cases) {
    Scenario sc = VirtualScenario();
    sc.microphone = c.mic;
    sc.screen = c.screen;
    sc.identity = c.identity;
    sc.arguments = c.args;
    install(sc);
    char* line = bn_permission_status();
    // The caller owns the returned line and frees it with std::free below.
    ASSERT_NE(line, nullptr);
    const std::string want = c.want + " pid=" + std::to_string(::getpid()) +
                             " arg=" + (c.args.empty() ? std::string("?") : c.args[0]);
    EXPECT_EQ(std::string(line), want);
    std::free(line);
  }
}

TEST_F(CaptureTest, Requests) {
  struct Case {
    const char* name;
    // The microphone status before and after a request, the screen permission and whether its
    // request grants it, and the expected results of both requests.
    int before, after;
    bool screen, grants;
    int mic, scr;
    double waited;  // seconds of simulation the microphone request took
  } cases[] = {
      {"authorized", 3, 3, true, true, 1, 1, 0},
      {"denied: no prompt", 2, 3, false, false, 0, 0, 0},
      {"restricted: no prompt", 1, 3, false, true, 0, 1, 0},
      {"asked and allowed", 0, 3, false, true, 1, 1, 4},
      {"asked and refused", 0, 2, true, true, 0, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc = VirtualScenario();
    sc.microphone = c.before;
    sc.microphoneAfterRequest = c.after;
    sc.microphoneRequestDelay = 4;
    sc.screen = c.screen;
    sc.screenRequestGrants = c.grants;
    install(sc);
    // The microphone request waits for the user's answer, however long that takes.
    auto answer = std::async(std::launch::async, [] { return bn_request_microphone(); });
    if (c.waited > 0) {
      // Waits until one caller is waiting on the simulated clock, then checks 20 ms later that the
      // request has still not returned.
      ASSERT_TRUE(sim->waitForWaiting(1));
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      sim->advanceTo(c.waited);
    }
    EXPECT_EQ(answer.get(), c.mic);
    // The clock ends at 4 s for a prompt and stays at 0 otherwise.
    EXPECT_EQ(sim->now(), c.waited);
    EXPECT_EQ(bn_request_screen(), c.scr);
  }
}

// Late buffers: the platform's stop and tap removal are barriers, and whatever a platform still
// delivers after them (or while the recording stops) never reaches the files.
TEST_F(CaptureTest, LateBuffersAfterTheStopNeverReachTheFiles) {
  // false delivers the late buffers while the recording stops, true after bn_capture_stop has
  // returned.
  for (bool afterReturn : {false, true}) {
    SCOPED_TRACE(afterReturn);
    Scenario sc = VirtualScenario();
    sc.lateBuffers = 3;
    sc.lateAfterReturn = afterReturn;
    install(sc);
    store::testing::TempDir session;
    ASSERT_EQ(bn_capture_start(session.path().c_str(), &Collector::callback), 0);
    sim->advanceTo(sim->now() + 5);
    ASSERT_EQ(bn_capture_stop(), 0);
    // Runs whatever deliveries are still scheduled, so any late buffer would reach the files
    // before they are read.
    sim->scheduler().settle();
    if (afterReturn) {
      // Confirms that three late buffers really were delivered to each source.
      EXPECT_EQ(sim->systemStats().late, 3);
      EXPECT_EQ(sim->micStats().late, 3);
    }
    auto sys = LoadTrack(session / "audio/system.caf");
    auto mic = LoadTrack(session / "audio/mic.caf");
    ASSERT_TRUE(sys && mic);
    // Five seconds at 16 kHz: 80,000 samples each, not one late frame more.
    EXPECT_EQ(sys->Samples.size(), 80'000u);
    EXPECT_EQ(mic->Samples.size(), 80'000u);
    EXPECT_EQ(texts().back(), "Recording stopped");
  }
}

}  // namespace
}  // namespace quillon::capturelib::testing

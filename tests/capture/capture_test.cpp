// quillon-capture over real pipes, installed in a temporary bin/ + lib/quillon/ layout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/audio/audio.h"
#include "tests/capture/harness.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kNotLoaded =
    "screen_audio=missing microphone=unknown identity=none (recording library not loaded)\n";

TEST(CaptureProgramTest, CommandLine) {
  Install inst(CAPTURE_EXE, std::nullopt);
  {
    Child c(inst.Exe(), {"--version"});
    EXPECT_EQ(c.ReadAll(), "quillon-capture 0.3.0\nprotocol 1\n");
    EXPECT_EQ(c.Wait(), 0);
  }
  const std::vector<std::vector<std::string>> wrong = {
      {"--request"}, {"--request", "camera"},  {"--request", "Screen"}, {"--doctor", "now"}, {"--help"},
      {"serve"},     {"--version", "--doctor"}};
  for (const auto& args : wrong) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Child c(inst.Exe(), args);
    EXPECT_EQ(c.ReadAll(), "");
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_EQ(c.Stderr(), "usage: quillon-capture [--version | --doctor | --request microphone|screen]\n");
  }
  // Without the library the probes answer a fixed line and fail.
  {
    Child c(inst.Exe(), {"--doctor"});
    EXPECT_EQ(c.ReadAll(), kNotLoaded);
    EXPECT_EQ(c.Wait(), 1);
  }
  {
    Child c(inst.Exe(), {"--request", "screen"});
    EXPECT_EQ(c.ReadLine(), kNotLoaded.substr(0, kNotLoaded.size() - 1));
    // A screen request waits for the user until standard input ends.
    EXPECT_EQ(c.Wait(200ms), std::nullopt);
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 1);
  }
}

TEST(CaptureProgramTest, HandshakeAndRefusals) {
  Install inst(CAPTURE_EXE, std::nullopt);
  TempDir dir;
  const std::string logs = dir.path() + "/logs";
  Capture c(inst.Exe());
  EXPECT_EQ(KindOf(c.Call("capture.start", StartParams(dir.path()))), "handshake_required");
  EXPECT_EQ(KindOf(c.Call("ping")), "handshake_required");
  EXPECT_EQ(KindOf(c.Call("hello", R"({"protocol":1,"app_version":"1","dirs":{"logs":"logs"}})")),
            "invalid_params");
  EXPECT_EQ(KindOf(c.Call("hello", R"({"protocol":1,"app_version":"1","dirs":{}})")), "invalid_params");
  auto hello = c.Call("hello", HelloParams(logs));
  EXPECT_EQ(At(hello, {"result"}),
            R"({"platform":{"arch":"amd64","os":"linux"},"proc":"capture","protocol":1,"version":"0.3.0"})");
  EXPECT_EQ(KindOf(c.Call("hello", HelloParams(logs))), "already_initialized");
  for (const char* m :
       {"ping", "shutdown", "config.get", "session.recorded", "debug.crash", "capture.started"}) {
    auto r = c.Call(m);
    EXPECT_EQ(KindOf(r), "method_not_found") << m;
    EXPECT_EQ(MessageOf(r), "The method does not exist.");
  }
  const std::string ok_dir = dir.path() + "/rec";
  const std::vector<std::string> invalid = {
      "",
      "null",
      "[]",
      R"({"recordings_dir":)" + Quote(ok_dir) + "}",
      StartParams(ok_dir, "null"),
      StartParams(""),
      StartParams("/" + std::string(4096, 'a')),
      StartParams(ok_dir, R"({"language":"EN"})"),
      StartParams(ok_dir, R"({"language":"de"})"),
      StartParams(ok_dir, R"({"num_speakers":0})"),
      StartParams(ok_dir, R"({"num_speakers":21})"),
      StartParams(ok_dir, R"({"num_speakers":"2"})"),
      StartParams(ok_dir, R"({"diarize_system":"yes"})"),
      R"({"recordings_dir":5,"options":{}})",
  };
  for (const std::string& p : invalid) {
    auto r = c.Call("capture.start", p);
    EXPECT_EQ(KindOf(r), "invalid_params") << p;
    EXPECT_EQ(MessageOf(r), "The parameters are not valid.") << p;
  }
  // Valid parameters meet the missing library.
  for (const std::string& options :
       {std::string("{}"), std::string(R"({"language":"auto","num_speakers":20,"diarize_system":false})"),
        std::string(R"({"language":null,"num_speakers":null})")}) {
    auto r = c.Call("capture.start", StartParams(ok_dir, options));
    EXPECT_EQ(KindOf(r), "internal_error") << options;
    EXPECT_EQ(MessageOf(r), "Quillon's recording component is not available. Reinstall Quillon.");
  }
  EXPECT_FALSE(fs::exists(ok_dir));
  // A stop with nothing recorded ends the program.
  auto stop = c.Call("capture.stop");
  EXPECT_EQ(At(stop, {"result"}), "{}");
  auto rest = c.Rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Encode(), R"({"jsonrpc":"2.0","method":"capture.stopped","params":{"reason":"user"}})");
  EXPECT_EQ(c.child().Wait(), 0);
  const std::string log = ReadFile(logs + "/capture.log");
  EXPECT_NE(log.find("\"event\":\"capture.hello\""), std::string::npos);
  EXPECT_NE(log.find("\"event\":\"capture.source_unavailable\""), std::string::npos);
  EXPECT_EQ(ModeOf(logs + "/capture.log"), 0600u);
}

TEST(CaptureProgramTest, EndsOnMismatchSignalAndEndOfInput) {
  Install inst(CAPTURE_EXE, std::nullopt);
  TempDir dir;
  {
    Capture c(inst.Exe());
    auto r = c.Call("hello", R"({"protocol":2,"app_version":"1","dirs":{"logs":"/tmp"}})");
    EXPECT_EQ(KindOf(r), "protocol_mismatch");
    EXPECT_EQ(c.child().Wait(), 3);
  }
  for (int sig : {SIGTERM, SIGINT}) {
    Capture c(inst.Exe());
    c.Hello(dir.path() + "/logs");
    c.child().Signal(sig);
    EXPECT_TRUE(c.Rest().empty());
    EXPECT_EQ(c.child().Wait(), 0);
  }
  Capture c(inst.Exe());
  c.child().CloseStdin();
  EXPECT_TRUE(c.Rest().empty());
  EXPECT_EQ(c.child().Wait(), 0);
}

TEST_F(SimCapture, PermissionProbes) {
  const std::string scenario = work_.path() + "/probe.json";
  const auto probe = [&](const std::string& json, const std::vector<std::string>& args) {
    WriteFile(scenario, json);
    return std::make_unique<Child>(inst_.Exe(), args,
                                   std::vector<std::string>{"QUILLON_CAPTURE_SIM_SCENARIO=" + scenario});
  };
  // The process id and the executable path (with its blank) stay out of the line.
  const std::string undecided =
      R"({"identity":"com.norvik.quillon","arguments":["/Applications/Quillon App/x"],
      "permissions":{"microphone":"not_determined","microphone_request":"authorized"}})";
  auto doctor = probe(undecided, {"--doctor"});
  EXPECT_EQ(doctor->ReadAll(),
            "screen_audio=authorized microphone=not_determined identity=com.norvik.quillon\n");
  EXPECT_EQ(doctor->Wait(), 1);
  auto mic = probe(undecided, {"--request", "microphone"});
  EXPECT_EQ(mic->ReadLine(), "screen_audio=authorized microphone=authorized identity=com.norvik.quillon");
  EXPECT_EQ(mic->Wait(), 0);
  // After a screen request the program waits for the user's decision until its input ends; the
  // code it already had stands.
  auto screen = probe(R"({"permissions":{"screen":false,"screen_request":true}})", {"--request", "screen"});
  EXPECT_EQ(screen->ReadLine(), "screen_audio=authorized microphone=authorized identity=none");
  EXPECT_EQ(screen->Wait(300ms), std::nullopt);
  screen->CloseStdin();
  EXPECT_EQ(screen->Wait(), 0);
  auto refused = probe(R"({"permissions":{"microphone":"denied"}})", {"--request", "microphone"});
  EXPECT_EQ(refused->ReadLine(), "screen_audio=authorized microphone=denied identity=none");
  EXPECT_EQ(refused->Wait(), 1);
}

TEST_F(SimCapture, RecordsOneSession) {
  Launch();
  const std::string id = Start(R"({"language":"en","diarize_system":false})");
  ASSERT_FALSE(id.empty());
  const std::string dir = Dir(id);
  EXPECT_EQ(c_->Note("capture.started").value_or(json::Value()).Encode(),
            R"({"session_id":")" + id + R"("})");

  // The folder is named by the local time of its creation, which session.json gives in UTC.
  auto info = store::Open(std::make_shared<store::OSFS>(), dir)->Info();
  ASSERT_TRUE(info);
  auto created = store::ParseTime(info->CreatedAt);
  ASSERT_TRUE(created);
  EXPECT_EQ(id, store::FormatSeconds(*created, "%Y-%m-%dT%H-%M-%S", false));
  EXPECT_EQ(ReadFile(dir + "/.brindle/session.json"), R"({
  "schema_version": 2,
  "id": ")" + id + R"(",
  "created_at": ")" + info->CreatedAt + R"(",
  "app_version": "0.3.0",
  "options": {
    "language": "en",
    "diarize_system": false
  }
}
)");
  for (const char* folder : {"", "/.brindle", "/.brindle/recording", "/.brindle/logs"}) {
    EXPECT_EQ(ModeOf(dir + folder), 0700u) << folder;
  }
  EXPECT_EQ(ModeOf(Recordings()), 0700u);
  for (const char* file : {"/.brindle/session.json", "/.brindle/recording/.capture.lock",
                           "/.brindle/recording/.reserve", "/.brindle/logs/recorder.log"}) {
    EXPECT_EQ(ModeOf(dir + file), 0600u) << file;
  }
  EXPECT_TRUE(LockHeld(id));
  EXPECT_EQ(fs::file_size(Rec(id, ".reserve")), 1'048'576u);
  EXPECT_EQ(Meta(id).State, "recording");
  std::this_thread::sleep_for(1500ms);

  auto stop = c_->Call("capture.stop");
  EXPECT_EQ(At(stop, {"result"}), "{}");
  EXPECT_EQ(Stopped().Encode(), R"({"reason":"user","session_id":")" + id + R"("})");
  EXPECT_FALSE(fs::exists(Rec(id, ".capture.lock")));
  EXPECT_FALSE(fs::exists(Rec(id, ".reserve")));
  EXPECT_FALSE(LockHeld(id));
  const store::Meta meta = Meta(id);
  EXPECT_EQ(meta.State, "recorded");
  EXPECT_TRUE(meta.Warnings.empty());
  EXPECT_GT(meta.DurationSeconds, 1.4);
  // Both tracks cover the recording, as the engine reads them.
  for (const char* track : {"mic", "system"}) {
    auto t = audio::Load(dir + "/audio/" + track + ".caf");
    ASSERT_TRUE(t) << track;
    EXPECT_EQ(t->Status, audio::Status::Valid) << track;
    const double seconds = static_cast<double>(t->Samples.size()) / 16000;
    // Within the last buffers, and the scheduling of a busy machine.
    EXPECT_NEAR(seconds, meta.DurationSeconds - meta.TrackStartOffsets.at(track), 0.5) << track;
  }
  EXPECT_EQ(Journal(), (std::vector<std::string>{"prevent_idle", "prevent_display", "watch", "unwatch",
                                                 "allow_idle", "allow_display"}));
  const std::string log = Log();
  for (const char* event : {"capture.hello", "capture.started", "capture.stopped"}) {
    EXPECT_NE(log.find("\"event\":\"" + std::string(event) + "\""), std::string::npos) << event;
  }
  EXPECT_NE(ReadFile(dir + "/.brindle/logs/recorder.log").find(" Recording stopped\n"), std::string::npos);
}

TEST_F(SimCapture, StopDuringASlowStart) {
  Launch(R"({"system":{"start_delay":1.5}})");
  const std::string start =
      R"({"jsonrpc":"2.0","id":50,"method":"capture.start","params":)" + StartParams(Recordings()) + "}";
  ASSERT_TRUE(c_->child().SendLine(start));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c_->child().SendLine(R"({"jsonrpc":"2.0","id":51,"method":"capture.stop"})"));
  // The held stop runs as soon as the start has succeeded: both notices come in order, and both
  // requests are answered, the start with its session.
  std::vector<json::Value> lines;
  while (auto l = c_->child().ReadLine(20s)) lines.push_back(json::Parse(*l).value_or(json::Value()));
  EXPECT_EQ(c_->child().Wait(), 0);
  ASSERT_EQ(lines.size(), 4u);
  std::string id;
  for (const json::Value& v : std::vector<json::Value>(lines.begin() + 2, lines.end())) {
    if (At(v, {"id"}) == "50") id = Str(v, {"result", "session_id"});
    if (At(v, {"id"}) == "51") {
      EXPECT_EQ(At(v, {"result"}), "{}");
    }
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(lines[0].Encode(),
            R"({"jsonrpc":"2.0","method":"capture.started","params":{"session_id":")" + id + R"("}})");
  EXPECT_EQ(lines[1].Encode(),
            R"({"jsonrpc":"2.0","method":"capture.stopped","params":{"reason":"user","session_id":")" + id +
                R"("}})");
  EXPECT_EQ(Meta(id).State, "recorded");
  EXPECT_FALSE(fs::exists(Rec(id, ".capture.lock")));
}

TEST_F(SimCapture, LowDisk) {
  // At the start: refused before anything is made.
  Launch("{}", R"({"time_scale":30})", "2499999999");
  auto r = c_->Call("capture.start", StartParams(Recordings()));
  EXPECT_EQ(KindOf(r), "disk_low");
  EXPECT_EQ(MessageOf(r), "There is not enough free disk space to record: at least 2.5 GB are needed.");
  EXPECT_FALSE(fs::exists(Recordings()));
  EXPECT_NE(Log().find("\"event\":\"capture.disk_low_at_start\",\"free_mb\":2499"), std::string::npos);

  // While recording (waits shortened 30 times: a check every second): the recording stops.
  SetFree("1000000000000");
  const std::string id = Start();
  SetFree("499999999");
  EXPECT_EQ(Stopped().Encode(), R"({"reason":"disk_low","session_id":")" + id + R"("})");
  EXPECT_EQ(Meta(id).Warnings, std::vector<std::string>{"Recording stopped: the disk is almost full."});
  EXPECT_EQ(Meta(id).State, "recorded");
  EXPECT_NE(Log().find("\"event\":\"capture.disk_low\",\"free_mb\":499"), std::string::npos);
}

TEST_F(SimCapture, PermissionLoss) {
  // Both permissions go 1 s into the recording; checks every 0.5 s confirm it twice.
  Launch(R"({"events":[{"at":1,"do":"permissions","screen":false,"microphone":"denied"}]})",
         R"({"time_scale":10})");
  const std::string id = Start();
  EXPECT_EQ(Stopped().Encode(), R"({"reason":"permission_revoked","session_id":")" + id + R"("})");
  const store::Meta meta = Meta(id);
  EXPECT_EQ(meta.State, "recorded");
  EXPECT_EQ(meta.Warnings, std::vector<std::string>{
                               "Recording stopped: Quillon's permissions were turned off on this computer."});
  EXPECT_NE(Log().find("capture.permissions_revoked"), std::string::npos);
}

TEST_F(SimCapture, SystemSleep) {
  Launch();
  const std::string id = Start();
  WriteFile(Sim() + "/sleep", "");
  EXPECT_EQ(Stopped().Encode(), R"({"reason":"system_sleep","session_id":")" + id + R"("})");
  EXPECT_EQ(Meta(id).Warnings, std::vector<std::string>{"Recording stopped: the computer went to sleep."});
  // The guards go with the stop; the registration only once the sleep was allowed.
  EXPECT_EQ(Journal(),
            (std::vector<std::string>{"prevent_idle", "prevent_display", "watch", "will_sleep 1",
                                      "allow_idle", "allow_display", "allow_power_change 1", "unwatch"}));
}

TEST_F(SimCapture, InputClosedWhileRecording) {
  Launch();
  const std::string id = Start();
  ASSERT_TRUE(c_->Note("capture.started"));
  std::this_thread::sleep_for(500ms);
  c_->child().CloseStdin();
  // The recording is finished, but the notice has no one left to reach.
  EXPECT_TRUE(c_->Rest().empty());
  EXPECT_EQ(c_->child().Wait(), 0);
  EXPECT_EQ(Meta(id).State, "recorded");
  EXPECT_FALSE(fs::exists(Rec(id, ".capture.lock")));
  EXPECT_FALSE(fs::exists(Rec(id, ".reserve")));
  EXPECT_NE(
      Log().find("\"event\":\"capture.stopped\",\"session\":\"" + id + "\",\"reason\":\"stdin_closed\""),
      std::string::npos);
}

// Every warning the shell can be shown, each once: what the library reports and what the
// program's watchers find, over two recordings.
const std::string kWarnings[] = {
    "The microphone changed: the Quillon menu shows which one is recording.",
    "The system audio stopped; Quillon is trying to restart it.",
    "The microphone stopped after a device change; Quillon restarted it and filled the gap with silence.",
    "The system audio is still not available; Quillon keeps trying, and only the microphone is recorded "
    "meanwhile.",
    "The system audio is being recorded again; the time it was missing was filled with silence.",
    "The microphone was lost after a device change; only the system audio is recorded from now on.",
    "System Audio Recording was turned off on this computer; only the microphone is recorded from now on.",
    "The microphone records only silence. Check that it is not muted and that it works in the desktop's "
    "sound "
    "settings, under Input.",
};

// Collects capture.warning texts until `want` are all there, stops, and checks that none came
// twice.
void ExpectWarningsOnce(Capture& c, const std::vector<std::string>& want) {
  std::vector<std::string> got;
  const auto missing = [&] {
    for (const auto& w : want)
      if (std::find(got.begin(), got.end(), w) == got.end()) return true;
    return false;
  };
  while (missing()) {
    auto p = c.Note("capture.warning", 40s);
    if (!p) break;
    got.push_back(Str(*p, {"text"}));
  }
  EXPECT_EQ(At(c.Call("capture.stop"), {"result"}), "{}");
  for (const json::Value& v : c.Rest()) {
    if (Str(v, {"method"}) == "capture.warning") got.push_back(Str(v, {"params", "text"}));
  }
  std::vector<std::string> sorted_got = got, sorted_want = want;
  std::sort(sorted_got.begin(), sorted_got.end());
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(sorted_got, sorted_want);
}

TEST_F(SimCapture, LibraryEventsBecomeWarningsOnce) {
  // On the library's virtual clock, which plays 25 s as fast as the library keeps up: the system
  // audio fails and is retried on every screen wake until it comes back; the microphone is silent
  // for 10 s, follows a device change, stalls, and is lost at a format change; then the screen
  // permission goes, which the program's own checks find.
  Launch(R"({"clock":"virtual","duration":25,"mic":{"signal":{"kind":"silence"}},
             "events":[
               {"at":0.5,"do":"system.start_failures","count":4},
               {"at":0.6,"do":"system.error","text":"The stream was interrupted"},
               {"at":1.8,"do":"screen.wake"}, {"at":4.2,"do":"screen.wake"},
               {"at":6.6,"do":"screen.wake"}, {"at":9.0,"do":"screen.wake"},
               {"at":12,"do":"device.input"},
               {"at":15.5,"do":"mic.stall"},
               {"at":19.4,"do":"mic.start_failures","count":3},
               {"at":19.5,"do":"mic.format","rate":44100,"input_rate":44100},
               {"at":20,"do":"permissions","screen":false}]})",
         R"({"time_scale":10})");
  const std::string id = Start();
  ExpectWarningsOnce(*c_, std::vector<std::string>(std::begin(kWarnings), std::end(kWarnings)));
  EXPECT_EQ(c_->child().Wait(), 0);
  // meta.json holds each once too.
  const store::Meta meta = Meta(id);
  std::vector<std::string> sorted = meta.Warnings, want(std::begin(kWarnings), std::end(kWarnings));
  std::sort(sorted.begin(), sorted.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
}

// A microphone that fails at the start and loses its access, and a disk that refuses writes: the
// remaining warnings.
TEST_F(SimCapture, FailingMicrophoneAndFullDisk) {
  // On the real clock the microphone access goes between the program's permission check and the
  // end of the slow start. Files stop growing at 8 KiB, which leaves out the reserve and most of
  // system.caf.
  Launch(R"({"mic":{"start_failures":1},"system":{"start_delay":1},
             "events":[{"at":0.5,"do":"permissions","microphone":"denied"}]})",
         R"({"time_scale":10})", "10000000000", 8192);
  const std::string id = Start();
  EXPECT_FALSE(fs::exists(Rec(id, ".reserve")));
  const std::vector<std::string> want = {
      "Microphone not available; recording the system audio only.",
      "Microphone access is off; the microphone track may be silent.",
      "Microphone access was turned off on this computer; only the system audio is recorded from now on.",
      "Some audio could not be written to the disk.",
  };
  ExpectWarningsOnce(*c_, want);
  EXPECT_EQ(c_->child().Wait(), 0);
  // The library's own microphone warning, then those of the program but the first (which only
  // repeats it).
  const store::Meta meta = Meta(id);
  EXPECT_EQ(meta.State, "recorded");
  ASSERT_EQ(meta.Warnings.size(), 4u);
  EXPECT_TRUE(meta.Warnings[0].starts_with("Microphone unavailable; only system audio was recorded: "));
  std::vector<std::string> rest(meta.Warnings.begin() + 1, meta.Warnings.end()),
      rest_want(want.begin() + 1, want.end());
  std::sort(rest.begin(), rest.end());
  std::sort(rest_want.begin(), rest_want.end());
  EXPECT_EQ(rest, rest_want);
  EXPECT_NE(Log().find("\"event\":\"capture.reserve_failed\""), std::string::npos);
}

// The track checks of the final meta.json: a microphone that never starts and a system audio that
// stalls unnoticed after 1 s of a 20 s recording (the library's virtual clock) leave both tracks
// short.
TEST_F(SimCapture, ShortTracksAreWarnedAbout) {
  Launch(R"({"clock":"virtual","duration":20,"mic":{"start_failures":100},
             "events":[{"at":1,"do":"system.stall","for":60}]})");
  const std::string id = Start();
  ASSERT_TRUE(c_->Note("capture.warning"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(At(c_->Call("capture.stop"), {"result"}), "{}");
  EXPECT_EQ(c_->child().Wait(), 0);
  const store::Meta meta = Meta(id);
  EXPECT_EQ(meta.State, "recorded");
  EXPECT_EQ(meta.DurationSeconds, 20);
  ASSERT_GE(meta.Warnings.size(), 2u);
  EXPECT_EQ(meta.Warnings[meta.Warnings.size() - 2],
            "The microphone track is shorter than the recording; part of it may be missing.");
  EXPECT_EQ(meta.Warnings.back(),
            "The system audio track is shorter than the recording; part of it may be missing.");
  const std::string log = Log();
  EXPECT_NE(log.find("\"event\":\"capture.track_short\",\"session\":\"" + id +
                     "\",\"track\":\"mic\",\"track_s\":0,\"recording_s\":20"),
            std::string::npos);
  EXPECT_NE(log.find("\"track\":\"system\",\"track_s\":1,\"recording_s\":20"), std::string::npos) << log;
}

// A program killed mid-recording leaves tracks the engine reads: cut short, with every sample up to
// the last buffer in place. The sequence signal makes each sample name its own position.
TEST_F(SimCapture, KilledMidRecording) {
  Launch(R"({"system":{"rate":16000,"channels":1,"block":160,"signal":{"kind":"sequence"}},
             "mic":{"rate":16000,"input_rate":16000,"channels":1,"block":1600,"signal":{"kind":"sequence"}}})");
  const auto asked = std::chrono::steady_clock::now();
  const std::string id = Start();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto killed = std::chrono::steady_clock::now();
  c_->child().Signal(SIGKILL);
  EXPECT_EQ(c_->child().Wait(), 128 + SIGKILL);

  EXPECT_FALSE(LockHeld(id));  // the system let the lock go with the process
  EXPECT_EQ(Meta(id).State, "recording");
  const double longest = std::chrono::duration<double>(killed - asked).count();
  const double shortest = std::chrono::duration<double>(killed - started).count();
  for (const auto& [track, block] : {std::pair{"mic", 0.1}, std::pair{"system", 0.01}}) {
    SCOPED_TRACE(track);
    auto t = audio::Load(Dir(id) + "/audio/" + track + ".caf");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->Status, audio::Status::Valid);
    const double seconds = static_cast<double>(t->Samples.size()) / 16000;
    EXPECT_LE(seconds, longest);
    // Short by the last buffer at most, and the scheduling of a busy machine.
    EXPECT_GE(seconds, shortest - block - 0.4);
    // Each sample follows its predecessor on the source's time line: nothing lost, nothing twice;
    // except that the first moments may be cut back to the track's clock once, when its first
    // buffer came late on a busy machine.
    std::size_t wrong = 0, cut = 0;
    for (std::size_t k = 1; k < t->Samples.size(); ++k) {
      const long prev = std::lround(t->Samples[k - 1] * 32768), cur = std::lround(t->Samples[k] * 32768);
      if (cur == prev % 32767 + 1) continue;
      (k < 16000 && cut == 0 ? cut : wrong) += 1;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace quillon::testing

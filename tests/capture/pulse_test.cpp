// quillon-capture and the capture library users install, recording for real: a private PulseAudio
// server plays a tone into the default sink (the system audio) and another one into the sink
// behind the default source (the microphone); a private system bus carries a stand-in session
// manager. The tracks are read back with the engine's audio reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "engine/audio/audio.h"
#include "tests/capture/harness.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/sound_server.h"
#include "tests/fixtures/system_bus.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kSystemHz = 1000;
constexpr double kMicHz = 440;
constexpr double kMic2Hz = 660;

// The capture.warning texts of the library events these tests provoke.
const std::string kStreamStopped = "The system audio stopped; Quillon is trying to restart it.";
const std::string kSystemBack =
    "The system audio is being recorded again; the time it was missing was filled with silence.";
const std::string kMicRestarted =
    "The microphone stopped after a device change; Quillon restarted it and filled the gap with silence.";
const std::string kDeviceChanged = "The microphone changed: the Quillon menu shows which one is recording.";

// One busy process per core while a test runs, when QUILLON_TEST_CPU_HOG is set: the recording
// must keep time on a machine that has no idle core.
class CpuHog {
 public:
  CpuHog() {
    if (std::getenv("QUILLON_TEST_CPU_HOG") == nullptr) return;
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuHog() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::vector<pid_t> pids_;
};

class RealCapture : public ::testing::Test {
 protected:
  // Starts the sound server (with extra script lines) and, unless told otherwise, the two tones.
  void StartSound(const std::vector<std::string>& extra = {}, bool tones = true) {
    auto s = fixtures::SoundServer::Start(work_.path() + "/sound", extra);
    ASSERT_TRUE(s) << s.error().Text();
    sound_ = std::move(*s);
    ASSERT_TRUE(fixtures::WriteTone(Tone("system"), kSystemHz, 48000, 120));
    ASSERT_TRUE(fixtures::WriteTone(Tone("mic"), kMicHz, 44100, 120));
    ASSERT_TRUE(fixtures::WriteTone(Tone("mic2"), kMic2Hz, 48000, 120));
    if (tones) PlayTones();
  }
  // A metronome heard on both tracks at once, through a sink that feeds both the speakers and the
  // microphone's sink: a 0.15 s tone at the start of every second. The sound server's clock sets
  // its pace, so where its tones lie in a track tells whether the track kept time.
  void StartMetronome() {
    if (!fs::exists(Tone("metronome"))) {
      std::vector<float> samples(90 * 48000, 0.0f);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % 48000 < 7200) samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 800 * i / 48000.0));
      }
      fixtures::Format f;
      f.rate = 48000;
      ASSERT_TRUE(fixtures::WriteFile(Tone("metronome"), fixtures::MakeWAV(f, samples).bytes));
    }
    ASSERT_TRUE(sound_->Play(Tone("metronome"), "both"));
  }
  std::string RecorderLog(const std::string& id) const {
    return ReadFile(Recordings() + "/" + id + "/.brindle/logs/recorder.log");
  }
  void PlayTones() {
    // The system tone goes to whatever the default sink is, as a player's sound does.
    ASSERT_TRUE(sound_->Play(Tone("system"), ""));
    ASSERT_TRUE(sound_->Play(Tone("mic"), "voice"));
  }
  void StartBus() {
    auto b = fixtures::SystemBus::Start(work_.path(), FAKE_LOGIND);
    ASSERT_TRUE(b) << b.error().Text();
    bus_ = std::move(*b);
  }
  std::string Tone(const std::string& name) const { return work_.path() + "/" + name + ".wav"; }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (sound_) {
      for (const auto& e : sound_->ClientEnv()) env.push_back(e);
    } else {
      env.push_back("PULSE_SERVER=unix:" + work_.path() + "/no-sound-server");
      env.push_back("HOME=" + work_.path());
    }
    // No bus at all unless a test starts one: never the machine's.
    env.push_back(bus_ ? bus_->EnvEntry() : "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + work_.path() + "/no-bus");
    return env;
  }

  void Launch() {
    c_ = std::make_unique<Capture>(inst_.Exe(), Env());
    c_->Hello(Logs());
  }
  std::string Start() {
    started_ = std::chrono::steady_clock::now();
    auto r = c_->Call("capture.start", StartParams(Recordings()));
    EXPECT_EQ(r.Find("error"), nullptr) << r.Encode();
    const json::Value* res = r.Find("result");
    return res ? res->Find("session_id")->Str() : "";
  }
  // Seconds since the start was asked for: the recording's own clock, give or take the moments its
  // start took.
  double Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  void SleepUntil(double t) const {
    std::this_thread::sleep_until(started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(t)));
  }
  // Waits until both tracks hold this much audio, so that a fault comes after a stretch of tone.
  void AwaitAudio(const std::string& id, double seconds) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    const auto enough = static_cast<std::uintmax_t>(68 + seconds * 32000);
    for (;;) {
      std::error_code ec1, ec2;
      const std::string audio = Recordings() + "/" + id + "/audio/";
      if (fs::file_size(audio + "mic.caf", ec1) >= enough && !ec1 &&
          fs::file_size(audio + "system.caf", ec2) >= enough && !ec2)
        return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no audio";
      std::this_thread::sleep_for(50ms);
    }
  }
  // Stops the recording and returns its record once the program has ended.
  store::Meta Stop(const std::string& id) {
    auto r = c_->Call("capture.stop");
    EXPECT_EQ(r.Find("error"), nullptr) << r.Encode();
    auto stopped = c_->Note("capture.stopped");
    EXPECT_TRUE(stopped);
    EXPECT_EQ(c_->child().Wait(20s), 0);
    return Meta(id);
  }
  store::Meta Meta(const std::string& id) {
    auto s = store::Open(std::make_shared<store::OSFS>(), Recordings() + "/" + id);
    EXPECT_TRUE(s);
    auto m = s->Meta();
    EXPECT_TRUE(m && !m->absent);
    return m ? m->meta : store::Meta{};
  }
  audio::Track Track(const std::string& id, const std::string& name) {
    auto t = audio::Load(Recordings() + "/" + id + "/audio/" + name + ".caf");
    EXPECT_TRUE(t) << name;
    return t ? *t : audio::Track{};
  }
  // Seconds of the recording's clock, from the track's own start.
  static double TrackFrequency(const audio::Track& t, const store::Meta& m, const std::string& name,
                               double from, double to) {
    const double offset = m.TrackStartOffsets.count(name) ? m.TrackStartOffsets.at(name) : 0;
    return fixtures::ToneFrequency(t.Samples, from - offset, to - offset);
  }
  // Every track covers the recording from its start offset to its end. A stream started again
  // loses the moments before its first audio (the gap is filled up to its start), hence the margin
  // after faults.
  static void ExpectFullLength(const audio::Track& t, const store::Meta& m, const std::string& name,
                               double margin = 0.3) {
    ASSERT_EQ(t.Status, audio::Status::Valid) << name;
    EXPECT_EQ(t.SourceRate, 16000) << name;
    const double seconds = static_cast<double>(t.Samples.size()) / 16000;
    EXPECT_NEAR(seconds + m.TrackStartOffsets.at(name), m.DurationSeconds, margin) << name;
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    while (auto w = c_->Note("capture.warning", 0ms)) out.push_back(w->Find("text")->Str());
    return out;
  }
  std::string Log() const { return ReadFile(Logs() + "/capture.log"); }
  // Waits until the recorder's log holds `text` at least n times.
  void AwaitLogged(const std::string& id, const std::string& text, int n) {
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (Count(RecorderLog(id), text) < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "not logged " << n << " times: " << text << "\n"
                                                         << RecorderLog(id);
      std::this_thread::sleep_for(50ms);
    }
  }
  // Waits until both tracks hold audio up to `lag` seconds before now: the state of a recording
  // whose tracks keep time.
  void AwaitCaughtUp(const std::string& id, double lag) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const store::Meta m = Meta(id);
      bool ok = true;
      for (const char* name : {"mic", "system"}) {
        std::error_code ec;
        const auto size = fs::file_size(Recordings() + "/" + id + "/audio/" + name + ".caf", ec);
        const auto at = m.TrackStartOffsets.find(name);
        if (ec || at == m.TrackStartOffsets.end() ||
            at->second + (static_cast<double>(size) - 68) / 32000 < Now() - lag)
          ok = false;
      }
      if (ok) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the tracks do not catch up with the time";
      std::this_thread::sleep_for(50ms);
    }
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string Logs() const { return work_.path() + "/logs"; }
  std::string Recordings() const { return work_.path() + "/rec"; }
  // The moments tones begin in a track (a sample at or above a tenth of full scale after 50 ms
  // below), on the recording's clock.
  static std::vector<double> Onsets(const audio::Track& t, const store::Meta& m, const std::string& name) {
    const double offset = m.TrackStartOffsets.count(name) ? m.TrackStartOffsets.at(name) : 0;
    std::vector<double> out;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < t.Samples.size(); ++i) {
      if (std::fabs(t.Samples[i]) < 0.1f) {
        ++quiet;
      } else {
        if (quiet >= 800) out.push_back(offset + static_cast<double>(i) / 16000);
        quiet = 0;
      }
    }
    return out;
  }
  // Both tracks cover the recording's time and end together; the metronome's tones lie one second
  // apart, within 50 ms, from `from` to `to` (seconds of the recording) in each track, and at the
  // same moments in both. A track may lack tones only inside `gaps`.
  struct Span {
    double from, to;
  };
  void ExpectOnTime(const std::string& id, const store::Meta& m, const std::vector<Span>& stretches,
                    const std::vector<Span>& micGaps = {}) {
    std::map<std::string, std::vector<double>> onsets;
    double ends[2] = {0, 0};
    int k = 0;
    for (const std::string name : {"mic", "system"}) {
      const audio::Track t = Track(id, name);
      ASSERT_EQ(t.Status, audio::Status::Valid) << name;
      const double end = m.TrackStartOffsets.at(name) + static_cast<double>(t.Samples.size()) / 16000;
      ends[k++] = end;
      EXPECT_NEAR(end, m.DurationSeconds, 0.15) << name << " track against the recording's time";
      onsets[name] = Onsets(t, m, name);
    }
    EXPECT_NEAR(ends[0], ends[1], 0.15) << "the two tracks' ends";
    for (const Span& s : stretches) {
      for (const std::string name : {"mic", "system"}) {
        std::vector<double> in;
        for (double o : onsets[name]) {
          if (o >= s.from && o <= s.to) in.push_back(o);
        }
        ASSERT_FALSE(in.empty()) << name << ": no tone between " << s.from << " and " << s.to;
        for (std::size_t i = 0; i + 1 < in.size(); ++i) {
          double step = in[i + 1] - in[i];
          bool excused = false;
          for (const Span& g : name == "mic" ? micGaps : std::vector<Span>{}) {
            excused = excused || (in[i] < g.to && in[i + 1] > g.from);
          }
          if (excused) step -= std::round(step) - 1;
          EXPECT_NEAR(step, 1.0, 0.05) << name << ": tones at " << in[i] << " and " << in[i + 1];
        }
      }
      // The same tone reaches both tracks at one moment.
      for (double o : onsets["system"]) {
        if (o < s.from || o > s.to) continue;
        double nearest = 1e9;
        for (double q : onsets["mic"]) nearest = std::fabs(q - o) < std::fabs(nearest - o) ? q : nearest;
        if (nearest < 1e8) {
          const bool lost = std::fabs(nearest - o) > 0.5;
          // Each track within 50 ms of where the tone was played, and the sink that feeds both
          // keeps its two outputs apart by a few milliseconds.
          if (!lost) {
            EXPECT_NEAR(nearest, o, 0.08) << "the tone at " << o << " in both tracks";
          }
        }
      }
    }
  }

  TempDir work_;
  Install inst_{CAPTURE_EXE, std::string(BRINDLE_LIB)};
  std::unique_ptr<fixtures::SoundServer> sound_;
  std::unique_ptr<fixtures::SystemBus> bus_;
  std::unique_ptr<Capture> c_;
  std::chrono::steady_clock::time_point started_;
};

TEST_F(RealCapture, RecordsBothTracksWhileSleepIsHeldOff) {
  StartSound();
  StartBus();
  {
    Child doctor(inst_.Exe(), {"--doctor"}, Env());
    EXPECT_EQ(doctor.ReadAll(), "screen_audio=authorized microphone=authorized identity=none\n");
    EXPECT_EQ(doctor.Wait(), 0);
  }
  Launch();
  const std::string id = Start();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(bus_->Next(10s), "inhibit sleep:idle block Quillon: Quillon is recording a meeting");
  EXPECT_EQ(bus_->Next(10s),
            "inhibit sleep delay Quillon: Quillon stops its recording before the system sleeps");
  std::this_thread::sleep_for(4s);
  const store::Meta m = Stop(id);
  std::vector<std::string> released = {bus_->Next(10s).value_or(""), bus_->Next(10s).value_or("")};
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"release sleep delay", "release sleep:idle block"}));

  EXPECT_EQ(m.State, "recorded");
  EXPECT_TRUE(m.Warnings.empty());
  EXPECT_GT(m.DurationSeconds, 3.9);
  const audio::Track mic = Track(id, "mic"), system = Track(id, "system");
  ExpectFullLength(mic, m, "mic");
  ExpectFullLength(system, m, "system");
  EXPECT_NEAR(TrackFrequency(mic, m, "mic", 2, 3.5), kMicHz, 3);
  EXPECT_NEAR(TrackFrequency(system, m, "system", 2, 3.5), kSystemHz, 3);
  EXPECT_EQ(Count(Log(), "capture.sleep_guard_unavailable"), 0);
}

TEST_F(RealCapture, SleepNoticeStopsTheRecordingFirst) {
  StartSound();
  StartBus();
  Launch();
  const std::string id = Start();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(bus_->Next(10s));
  ASSERT_TRUE(bus_->Next(10s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(bus_->Sleep(true));
  EXPECT_EQ(bus_->Next(10s), "sleep");
  auto stopped = c_->Note("capture.stopped", 20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Find("reason")->Str(), "system_sleep");
  // The system may sleep only once the recording is closed: the delay lock goes last.
  EXPECT_EQ(bus_->Next(10s), "release sleep:idle block");
  EXPECT_EQ(bus_->Next(10s), "release sleep delay");
  EXPECT_EQ(c_->child().Wait(20s), 0);
  const store::Meta m = Meta(id);
  EXPECT_EQ(m.State, "recorded");
  EXPECT_EQ(m.Warnings, (std::vector<std::string>{"Recording stopped: the computer went to sleep."}));
}

TEST_F(RealCapture, ServerKilledAndStartedAgain) {
  StartSound();
  Launch();
  const std::string id = Start();
  ASSERT_FALSE(id.empty());
  AwaitAudio(id, 1.5);
  const double killed = Now();
  sound_->Kill();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(sound_->Restart());
  PlayTones();
  // Long enough for the microphone's stall check (6 s without growth), both restarts and a stretch
  // of tone after them.
  SleepUntil(killed + 12);
  const store::Meta m = Stop(id);

  EXPECT_EQ(m.State, "recorded");
  for (const std::string& text : {kStreamStopped, kSystemBack, kMicRestarted}) {
    EXPECT_NE(std::find(m.Warnings.begin(), m.Warnings.end(), text), m.Warnings.end()) << text;
  }
  const std::vector<std::string> notes = Warnings();
  for (const std::string& text : {kStreamStopped, kSystemBack, kMicRestarted}) {
    EXPECT_EQ(std::count(notes.begin(), notes.end(), text), 1) << text;
  }
  // The gaps (seconds long) were filled: both tracks still run from their start to the end, with
  // the tones before the loss and after the return.
  const audio::Track mic = Track(id, "mic"), system = Track(id, "system");
  ExpectFullLength(mic, m, "mic", 1.5);
  ExpectFullLength(system, m, "system", 1.5);
  const double end = m.DurationSeconds;
  for (const char* name : {"mic", "system"}) {
    const audio::Track& t = std::string(name) == "mic" ? mic : system;
    const double hz = std::string(name) == "mic" ? kMicHz : kSystemHz;
    const double first = m.TrackStartOffsets.at(name);
    EXPECT_NEAR(TrackFrequency(t, m, name, first + 0.2, killed - 0.2), hz, 3) << name;
    EXPECT_NEAR(TrackFrequency(t, m, name, killed + 0.5, killed + 1.5), 0, 0) << name;
    EXPECT_NEAR(TrackFrequency(t, m, name, end - 2.5, end - 0.3), hz, 3) << name;
  }
  // Without a system bus the recording ran anyway, and said so once.
  EXPECT_EQ(Count(Log(), "capture.sleep_guard_unavailable"), 1);
}

TEST_F(RealCapture, DefaultDevicesAreFollowed) {
  StartSound({"load-module module-null-sink sink_name=voice2 rate=48000 channels=1",
              "load-module module-remap-source source_name=mic2 master=voice2.monitor",
              "load-module module-null-sink sink_name=headset rate=44100 channels=2"});
  ASSERT_TRUE(sound_->Play(Tone("mic2"), "voice2"));
  Launch();
  const std::string id = Start();
  ASSERT_FALSE(id.empty());
  AwaitAudio(id, 1.5);
  // The user picks another microphone, then another output; then the second microphone goes away.
  // Each change gets 4 s: the microphone is rebuilt at the watchdog's first check a second after
  // the notice.
  const double switched = Now();
  ASSERT_TRUE(sound_->Ctl({"set-default-source", "mic2"}));
  SleepUntil(switched + 4);
  const double output = Now();
  ASSERT_TRUE(sound_->Ctl({"set-default-sink", "headset"}));
  SleepUntil(output + 4);
  auto modules = sound_->Ctl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  std::istringstream lines(*modules);
  std::string index;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("source_name=mic2") != std::string::npos) index = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(index.empty()) << *modules;
  const double removed = Now();
  ASSERT_TRUE(sound_->Ctl({"unload-module", index}));
  SleepUntil(removed + 4);
  const store::Meta m = Stop(id);

  EXPECT_EQ(m.State, "recorded");
  EXPECT_EQ(m.Warnings, (std::vector<std::string>{kDeviceChanged}));
  const audio::Track mic = Track(id, "mic"), system = Track(id, "system");
  ExpectFullLength(mic, m, "mic", 1.5);
  ExpectFullLength(system, m, "system", 0.5);
  EXPECT_NEAR(TrackFrequency(mic, m, "mic", switched - 1.2, switched - 0.2), kMicHz, 3);
  EXPECT_NEAR(TrackFrequency(mic, m, "mic", switched + 2.8, output - 0.2), kMic2Hz, 3);
  EXPECT_NEAR(TrackFrequency(mic, m, "mic", output + 2.8, removed - 0.2), kMic2Hz, 3);
  EXPECT_NEAR(TrackFrequency(mic, m, "mic", removed + 2.8, removed + 3.8), kMicHz, 3);
  // The system audio moved with the output, without a gap or a restart.
  EXPECT_NEAR(TrackFrequency(system, m, "system", switched - 1.2, switched - 0.2), kSystemHz, 3);
  EXPECT_NEAR(TrackFrequency(system, m, "system", output + 0.5, removed - 0.2), kSystemHz, 3);
  EXPECT_NEAR(TrackFrequency(system, m, "system", removed + 0.5, removed + 3.8), kSystemHz, 3);
  EXPECT_EQ(Count(ReadFile(Recordings() + "/" + id + "/.brindle/logs/recorder.log"), "Stream error"), 0);
}

const std::vector<std::string> kBoth = {
    "load-module module-combine-sink sink_name=both slaves=speakers,voice"};

// The capture program stopped (as a loaded or suspended machine stops it) and continued: what the
// sound server held meanwhile is kept, and both tracks keep the time. A stall past the microphone
// watchdog's limit may lose the microphone's held audio, never its time.
TEST_F(RealCapture, StallsKeepBothTracksOnTime) {
  CpuHog hog;
  StartSound(kBoth, false);
  StartMetronome();
  Launch();
  const std::string id = Start();
  ASSERT_FALSE(id.empty());
  AwaitAudio(id, 1.5);
  std::vector<Span> micGaps;
  for (const double stall : {1.0, 3.0, 4.5, 7.0}) {
    const double from = Now();
    c_->child().Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(stall));
    c_->child().Signal(SIGCONT);
    if (stall > 6) micGaps.push_back({from - 0.5, Now() + 1.5});
    AwaitCaughtUp(id, 0.5);
    std::this_thread::sleep_for(1200ms);
  }
  const store::Meta m = Stop(id);
  EXPECT_EQ(m.State, "recorded");
  ExpectOnTime(id, m, {{1, m.DurationSeconds}}, micGaps);
  if (HasFailure()) std::cerr << RecorderLog(id);
}

// The sound server killed and started again after outages of several lengths, in two recordings
// (the restart pauses grow with each failure): each gap is filled so that the tracks keep the
// recording's time, whatever the outage's length and however many restarts failed meanwhile.
TEST_F(RealCapture, OutagesKeepBothTracksOnTime) {
  CpuHog hog;
  StartSound(kBoth, false);
  for (const std::vector<double>& outages :
       {std::vector<double>{1.7, 3, 0.5}, std::vector<double>{5, 1, 2.5}}) {
    sound_->StopPlayers();  // one metronome at a time
    StartMetronome();
    Launch();
    const std::string id = Start();
    ASSERT_FALSE(id.empty());
    AwaitAudio(id, 1.5);
    // From the first second on (the metronome's first tone may come cut while the sink starts),
    // with a few tones before the first fault.
    std::vector<Span> stretches = {{1, 0}};
    SleepUntil(3.5);
    for (const double outage : outages) {
      const std::string log = RecorderLog(id);
      const int restarted = Count(log, "System audio restarted"), taps = Count(log, "Microphone tap:");
      const int failed = Count(log, "System audio restart failed");
      stretches.back().to = Now() - 0.3;
      sound_->Kill();
      std::this_thread::sleep_for(std::chrono::duration<double>(outage));
      ASSERT_TRUE(sound_->Restart());
      StartMetronome();
      // Both tracks back: the stream restarted, the microphone rebuilt by its watchdog.
      AwaitLogged(id, "System audio restarted", restarted + 1);
      AwaitLogged(id, "Microphone tap:", taps + 1);
      if (outage == 5) {
        EXPECT_GE(Count(RecorderLog(id), "System audio restart failed"), failed + 2) << "two failed restarts";
      }
      AwaitCaughtUp(id, 0.5);
      // A stream started again takes its first moments to settle on the track's clock (its first
      // buffers may come late and later ones cut back): from a second on, the tones must lie
      // where they were played.
      stretches.push_back({Now() + 1, 0});
      std::this_thread::sleep_for(3200ms);
    }
    stretches.back().to = Now() - 0.3;
    const store::Meta m = Stop(id);
    EXPECT_EQ(m.State, "recorded");
    ExpectOnTime(id, m, stretches);
    if (HasFailure()) std::cerr << RecorderLog(id);
  }
}

TEST_F(RealCapture, WithoutServerOrOutput) {
  // No server: nothing may be recorded, and the probe says why.
  {
    Child doctor(inst_.Exe(), {"--doctor"}, Env());
    EXPECT_EQ(doctor.ReadAll(),
              "screen_audio=missing microphone=denied identity=none sound_server=unreachable\n");
    EXPECT_EQ(doctor.Wait(), 1);
  }
  Launch();
  auto r = c_->Call("capture.start", StartParams(Recordings()));
  EXPECT_EQ(KindOf(r), "screen_permission_required") << r.Encode();
  c_->child().CloseStdin();
  EXPECT_EQ(c_->child().Wait(20s), 0);

  // A server without any output device has nothing to take the system audio from.
  StartSound();
  sound_->StopPlayers();
  ASSERT_TRUE(sound_->Ctl({"unload-module", "module-null-sink"}));
  Launch();
  r = c_->Call("capture.start", StartParams(Recordings()));
  EXPECT_EQ(KindOf(r), "no_display") << r.Encode();
}

}  // namespace
}  // namespace quillon::testing

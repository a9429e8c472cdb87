#pragma once
// Recording over the simulated platform in tests: installs a SimPlatform with a virtual clock,
// collects the library's log lines with the simulation's time, and reads back what the library
// wrote (the tracks with the engine's audio reader, meta.json with the engine's reader).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturelib/brindle_capture.h"
#include "capturelib/platform/sim/sim.h"
#include "capturelib/track_readback_test_util.h"
#include "core/store/session.h"
#include "core/store/test_util.h"

namespace quillon::capturelib::testing {

using platform::sim::Event;
using platform::sim::Scenario;
using platform::sim::Signal;
using platform::sim::SimPlatform;

struct Line {
  double at;  // simulation time
  std::string text;
};

// The log callback of the C interface takes no context: lines go to one process-wide list.
class Collector {
 public:
  static Collector& get() {
    static Collector c;
    return c;
  }
  static void callback(const char* line) { get().add(line); }

  void reset(std::shared_ptr<SimPlatform> sim) {
    std::lock_guard lk(mu_);
    lines_.clear();
    sim_ = std::move(sim);
  }
  void add(const char* line) {
    std::lock_guard lk(mu_);
    lines_.push_back({sim_ ? sim_->now() : 0.0, line});
  }
  std::vector<Line> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.text);
    return out;
  }
  // Lines that begin with `prefix`.
  std::vector<Line> starting(const std::string& prefix) {
    std::vector<Line> out;
    for (const Line& l : lines()) {
      if (l.text.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::vector<double> times(const std::string& prefix) {
    std::vector<double> out;
    for (const Line& l : starting(prefix)) out.push_back(l.at);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
  std::shared_ptr<SimPlatform> sim_;
};

// A scenario with the virtual clock and sources whose buffers divide a second evenly: system audio
// 48 kHz stereo and the microphone 16 kHz mono, both in 100 ms buffers, the microphone with the
// sequence signal (so its track can be compared sample by sample).
inline Scenario VirtualScenario() {
  Scenario sc;
  sc.virtualClock = true;
  sc.system.format = {48000, 2, true, false};
  sc.system.block = 4800;
  sc.mic.format = {16000, 1, true, false};
  sc.mic.block = 1600;
  sc.mic.signal.kind = Signal::Kind::sequence;
  return sc;
}

inline Event At(double at, Event::Kind kind) {
  Event e;
  e.at = at;
  e.kind = kind;
  return e;
}

// A source changing its format (system.format) or the microphone's engine reconfiguring
// (mic.format, where a hardware rate other than the format's keeps the format "still changing").
inline Event FormatChange(double at, Event::Kind kind, platform::AudioFormat format, std::int64_t block,
                          std::optional<double> inputRate = std::nullopt) {
  Event e = At(at, kind);
  e.format = format;
  e.block = block;
  e.inputRate = inputRate;
  return e;
}

// meta.json of a session, as the engine reads it.
inline store::Meta ReadMeta(const std::string& sessionDir) {
  store::Meta m;
  auto st = store::DecodeObject(store::testing::ReadText(sessionDir + "/.brindle/recording/meta.json"), m);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return m;
}

// The sequence signal at 16 kHz: every sample in the track is silence from gap filling or the
// next sample of the source's time line after the one before it; returns the samples of signal.
inline std::int64_t CheckSequence(const std::vector<float>& samples) {
  std::int64_t signal = 0;
  float prev = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i];
    if (v == 0) {
      prev = 0;
      continue;
    }
    ++signal;
    if (prev != 0) {
      const int a = static_cast<int>(std::lround(prev * 32768)), b = static_cast<int>(std::lround(v * 32768));
      const int want = a == 32767 ? 1 : a + 1;
      if (b != want) {
        ADD_FAILURE() << "sample " << i << " is " << b << " after " << a;
        return signal;
      }
    }
    prev = v;
  }
  return signal;
}

class SimTest : public ::testing::Test {
 public:
  // The length the library keeps a track at by gap filling: the seconds from the arrival of its
  // first buffer (its offset) to `end`. A track that never needed filling holds one buffer more,
  // the one whose arrival set the offset.
  static std::int64_t clockFrames(const store::Meta& m, const std::string& trackName, double end,
                                  double stoppedAt) {
    const double started = stoppedAt - m.DurationSeconds;
    const double offset = m.TrackStartOffsets.at(trackName);
    return std::llround((end - started - offset) * 16000);
  }

 protected:
  void TearDown() override {
    bn_capture_stop();
    platform::Install(nullptr);
    Collector::get().reset(nullptr);
    sim.reset();
  }

  void install(Scenario sc) {
    sim = SimPlatform::create(std::move(sc));
    platform::Install(sim);
    Collector::get().reset(sim);
  }
  int start() { return bn_capture_start(dir.path().c_str(), &Collector::callback); }

  std::string path(const std::string& rel) const { return dir / rel; }
  TrackReadBack track(const std::string& name) {
    auto t = LoadTrack(path("audio/" + name));
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    return t ? *t : TrackReadBack{};
  }
  std::int64_t frames(const std::string& name) {
    return static_cast<std::int64_t>(track(name).Samples.size());
  }
  store::Meta meta() { return ReadMeta(dir.path()); }
  std::vector<std::string> texts() { return Collector::get().texts(); }
  std::vector<double> times(const std::string& prefix) { return Collector::get().times(prefix); }

  store::testing::TempDir dir;
  std::shared_ptr<SimPlatform> sim;
};

}  // namespace quillon::capturelib::testing

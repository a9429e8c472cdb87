#pragma once
// The policies the track watchdog applies once a second: microphone liveness from the growth of
// mic.caf, the pauses between system-audio restarts, the digital-silence warning, and the peak
// meter that carries the microphone's level from the tap to the watchdog. The first three have no
// clock: times are seconds of uptime passed in by the caller.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quillon::capturelib {

class MicLiveness {
 public:
  static constexpr double checkEvery = 1;               // seconds between looks at mic.caf's size
  static constexpr double stallAfter = 6;               // seconds without growth before the first restart
  static constexpr double settleAfterDeviceChange = 1;  // seconds from a device change to the rebuild
  static constexpr double stallAfterRebuild = 2;        // seconds a rebuilt tap may stay without growth
  static constexpr int maxRestarts = 5;                 // restarts without growth before giving up
  // Seconds without growth after the first, second, ... restart before the next one.
  static constexpr std::array<double, 5> pauses = {12, 24, 24, 24, 24};

  enum class Verdict { fine, recovered, rebuild, restart, giveUp, quiet };

  explicit MicLiveness(double now) : lastGrowth(now) {}

  Verdict observe(std::int64_t size, double now);
  void deviceChanged(double now);

  struct Verify {
    double at = 0;
    std::optional<std::int64_t> baseline;
  };

  int restarts = 0;
  std::int64_t lastSize = -1;
  double lastGrowth;
  std::optional<double> rebuildDue;
  std::optional<Verify> verify;
  bool gaveUp = false;
};

class SystemRestartPlan {
 public:
  // Seconds before a restart after 0, 1, ... failures in a row (the last one repeats).
  static constexpr std::array<double, 6> pauses = {1, 2, 5, 10, 20, 30};
  static constexpr double settleAfterWake = 2;  // seconds from the screen's return to a restart
  static constexpr double healthyAfter = 60;    // seconds of running that clear the failure count
  static constexpr int tellAfterFailures = 4;   // failed restarts in a row before the log says so

  static double pause(int failures);
  double streamStopped(double now);
  double failed();
  void restarted(double now) { restartedAt = now; }

  int failures = 0;
  std::optional<double> restartedAt;
};

class MicSilence {
 public:
  static constexpr float threshold = 0.0001f;  // peak amplitude (full scale 1) below which audio is silent
  static constexpr double reportAfter = 10;    // seconds of silence in a row before the warning

  bool observe(float peak, double seconds);

  double silent = 0;
  bool reported = false;
};

class MicPeakMeter {
 public:
  struct Taken {
    float peak = 0;
    double seconds = 0;
  };
  void note(const float* samples, std::int64_t count, double rate);
  Taken take();

 private:
  std::mutex lock_;
  float peak_ = 0;
  std::int64_t frames_ = 0;
  double rate_ = 0;
};

}  // namespace quillon::capturelib

/*
 * State machines fed with times in seconds. MicLiveness turns a growing byte count into a verdict:
 * fine, restart, rebuild, recovered, quiet or giveUp. deviceChanged schedules a rebuild that the
 * next observe call after the settle time returns. SystemRestartPlan picks a pause from a failure
 * count. MicSilence reports a run of low peaks once. MicPeakMeter collects peaks and frames under
 * its lock until take empties it.
 */
#include "capturelib/rules.h"

#include <algorithm>
#include <cmath>

namespace quillon::capturelib {

MicLiveness::Verdict MicLiveness::observe(std::int64_t size, double now) {
  // A due rebuild comes before every other check and starts a verification whose baseline is the
  // next size seen.
  if (rebuildDue && *rebuildDue <= now) {
    rebuildDue.reset();
    gaveUp = false;
    restarts = 0;
    lastSize = std::max(lastSize, size);
    lastGrowth = now;
    verify = Verify{now, std::nullopt};
    return Verdict::rebuild;
  }
  if (verify) {
    // After a rebuild, any growth past the baseline ends the check; no growth for
    // stallAfterRebuild forces a restart.
    if (!verify->baseline) {
      verify->baseline = size;
    } else if (*verify->baseline < size) {
      verify.reset();
    } else if (now - verify->at >= stallAfterRebuild) {
      verify.reset();
      restarts += 1;
      lastGrowth = now;
      return Verdict::restart;
    }
  }
  if (size > lastSize) {
    const std::int64_t old = lastSize;
    lastSize = size;
    lastGrowth = now;
    // Growth from a negative lastSize, or with no restarts pending, is fine; growth after restarts
    // counts as recovery.
    if (old < 0 || restarts < 1) return Verdict::fine;
    restarts = 0;
    gaveUp = false;
    return Verdict::recovered;
  }
  if (gaveUp) return Verdict::quiet;
  if (restarts == 0) {
    if (now - lastGrowth >= stallAfter) {
      restarts = 1;
      lastGrowth = now;
      return Verdict::restart;
    }
    return Verdict::fine;
  }
  // With restarts at 2, pauses[1] applies; counts past maxRestarts reuse the last pause.
  const double pause = pauses[static_cast<std::size_t>(std::min(restarts, maxRestarts) - 1)];
  // Written so that an undefined difference (NaN) falls to fine.
  if (!(pause <= now - lastGrowth)) return Verdict::fine;
  if (restarts < maxRestarts) {
    restarts += 1;
    lastGrowth = now;
    return Verdict::restart;
  }
  gaveUp = true;
  return Verdict::giveUp;
}

void MicLiveness::deviceChanged(double now) {
  rebuildDue = now + settleAfterDeviceChange;
  verify.reset();
  lastGrowth = std::max(lastGrowth, now);
}

double SystemRestartPlan::pause(int failures) {
  // Counts above 5 all use pauses[5].
  return pauses[static_cast<std::size_t>(std::clamp(failures, 0, 5))];
}

double SystemRestartPlan::streamStopped(double now) {
  // failures resets only when the last restart stayed up for healthyAfter seconds.
  if (restartedAt && now - *restartedAt >= healthyAfter) failures = 0;
  restartedAt.reset();
  return pause(failures);
}

double SystemRestartPlan::failed() {
  failures += 1;
  return pause(failures);
}

bool MicSilence::observe(float peak, double seconds) {
  if (!(seconds > 0)) return false;
  if (peak >= threshold || std::isnan(peak)) {
    silent = 0;
    reported = false;
    return false;
  }
  silent += seconds;
  if (!reported && silent >= reportAfter) {
    reported = true;
    return true;
  }
  return false;
}

void MicPeakMeter::note(const float* samples, std::int64_t count, double rate) {
  float peak = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    if (a > peak) peak = a;  // NaN never wins
  }
  std::lock_guard lk(lock_);
  peak_ = std::max(peak_, peak);
  frames_ += count;
  rate_ = rate;
}

MicPeakMeter::Taken MicPeakMeter::take() {
  std::lock_guard lk(lock_);
  // 4800 frames at 48000 Hz give 0.1 s; with no rate yet, the time is 0.
  Taken t{peak_, rate_ > 0 ? static_cast<double>(frames_) / rate_ : 0.0};
  peak_ = 0;
  frames_ = 0;
  return t;
}

}  // namespace quillon::capturelib

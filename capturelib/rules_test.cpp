#include "capturelib/rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillon::capturelib {
namespace {

using V = MicLiveness::Verdict;

const char* Name(V v) {
  switch (v) {
    case V::fine:
      return "fine";
    case V::recovered:
      return "recovered";
    case V::rebuild:
      return "rebuild";
    case V::restart:
      return "restart";
    case V::giveUp:
      return "giveUp";
    case V::quiet:
      return "quiet";
  }
  return "?";
}

// One check a second from t = 0 to `until`, with mic.caf's size given by `size(t)` and device
// changes at the listed times; returns every verdict other than fine as "t:verdict".
template <class SizeFn>
std::vector<std::string> Timeline(int until, SizeFn size, std::vector<double> deviceChanges = {}) {
  MicLiveness l(0);
  std::vector<std::string> out;
  for (int t = 1; t <= until; ++t) {
    for (double d : deviceChanges) {
      if (d > t - 1 && d <= t) l.deviceChanged(d);
    }
    const V v = l.observe(size(t), t);
    if (v != V::fine) out.push_back(std::to_string(t) + ":" + Name(v));
  }
  return out;
}

TEST(MicLiveness, AFileThatNeverGrowsIsRestartedThenGivenUp) {
  // The first observation is growth; then 6, 18, 42, 66 and 90 s after it a restart, give-up at
  // 114 s, then quiet.
  auto got = Timeline(118, [](int) { return 4096; });
  std::vector<std::string> want = {"7:restart",  "19:restart", "43:restart", "67:restart", "91:restart",
                                   "115:giveUp", "116:quiet",  "117:quiet",  "118:quiet"};
  EXPECT_EQ(got, want);
}

TEST(MicLiveness, StallRecoveryAndStallAgain) {
  // Grows until 10 s, stalls, grows again from 30 s (after two restarts), stops again at 40 s.
  auto got = Timeline(60, [](int t) {
    if (t <= 10) return t * 100;
    if (t < 30) return 1000;
    if (t <= 40) return 1000 + (t - 29) * 100;
    return 2100;
  });
  std::vector<std::string> want = {"16:restart", "28:restart", "30:recovered", "46:restart", "58:restart"};
  EXPECT_EQ(got, want);
}

TEST(MicLiveness, GivenUpMicrophoneRecoversWhenItGrows) {
  MicLiveness l(0);
  for (int t = 1; t <= 115; ++t) l.observe(100, t);
  ASSERT_TRUE(l.gaveUp);
  EXPECT_EQ(l.observe(100, 116), V::quiet);
  EXPECT_EQ(l.observe(200, 117), V::recovered);
  EXPECT_FALSE(l.gaveUp);
  EXPECT_EQ(l.restarts, 0);
}

TEST(MicLiveness, DeviceChangeRebuildsAndVerifies) {
  // A change at 5.5 s rebuilds at the first check at or after 6.5 s; the file then does not grow
  // beyond its size at the next check, so 2 s after the rebuild it is restarted.
  auto got = Timeline(12, [](int t) { return t <= 6 ? t * 100 : 600; }, {5.5});
  std::vector<std::string> want = {"7:rebuild", "9:restart"};
  EXPECT_EQ(got, want);

  // After a rebuild that works (the file grows past its baseline) nothing more happens.
  got = Timeline(20, [](int t) { return t * 100; }, {3.2});
  EXPECT_EQ(got, std::vector<std::string>{"5:rebuild"});

  // A given-up microphone is rebuilt too, and the count of restarts starts again.
  MicLiveness l(0);
  for (int t = 1; t <= 116; ++t) l.observe(100, t);
  ASSERT_TRUE(l.gaveUp);
  l.deviceChanged(116.5);
  EXPECT_EQ(l.observe(100, 117), V::quiet);  // not yet due
  EXPECT_EQ(l.observe(100, 118), V::rebuild);
  EXPECT_FALSE(l.gaveUp);
  EXPECT_EQ(l.restarts, 0);

  // A second change before the rebuild fell due moves it.
  MicLiveness m(0);
  m.observe(10, 1);
  m.deviceChanged(1.5);
  m.deviceChanged(2.2);
  EXPECT_EQ(m.observe(20, 3), V::fine);
  EXPECT_EQ(m.observe(30, 4), V::rebuild);
}

TEST(MicLiveness, UndefinedTimeIsFine) {
  MicLiveness l(0);
  l.observe(100, 1);
  EXPECT_EQ(l.observe(100, std::nan("")), V::fine);
  l.restarts = 2;
  EXPECT_EQ(l.observe(100, std::nan("")), V::fine);
}

TEST(SystemRestartPlan, PausesAndHealth) {
  const double want[] = {1, 2, 5, 10, 20, 30, 30};
  for (int n = 0; n < 7; ++n) EXPECT_EQ(SystemRestartPlan::pause(n), want[n]) << n;
  EXPECT_EQ(SystemRestartPlan::pause(-3), 1);

  SystemRestartPlan p;
  EXPECT_EQ(p.streamStopped(0), 1);
  std::vector<double> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(p.failed());
  EXPECT_EQ(pauses, (std::vector<double>{2, 5, 10, 20, 30, 30}));
  p.restarted(100);
  EXPECT_EQ(p.failures, 6);             // a success alone forgives nothing
  EXPECT_EQ(p.streamStopped(159), 30);  // died again within 60 s
  EXPECT_FALSE(p.restartedAt);
  p.restarted(200);
  EXPECT_EQ(p.streamStopped(260), 1);  // 60 s of health: counted from 0 again
  EXPECT_EQ(p.failures, 0);
}

TEST(MicSilence, ReportsOncePerSilentStretch) {
  MicSilence s;
  std::vector<int> reported;
  auto feed = [&](int from, int to, float peak, double seconds) {
    for (int i = from; i <= to; ++i) {
      if (s.observe(peak, seconds)) reported.push_back(i);
    }
  };
  feed(1, 11, 0.0f, 1.0);       // the tenth reports, the eleventh does not
  feed(12, 12, 0.0001f, 1.0);   // at the threshold: re-armed
  feed(13, 21, 0.00009f, 1.0);  // below it: nine seconds
  feed(22, 22, 0.0f, 0.0);      // no audio: nothing changes
  feed(23, 23, std::nanf(""), 0.0);
  feed(24, 24, 0.0f, 1.0);           // the tenth second
  feed(25, 25, std::nanf(""), 1.0);  // NaN re-arms
  EXPECT_EQ(reported, (std::vector<int>{10, 24}));
  EXPECT_EQ(s.silent, 0);
  EXPECT_FALSE(s.reported);
}

TEST(MicPeakMeter, TakesAndResets) {
  MicPeakMeter m;
  auto t = m.take();
  EXPECT_EQ(t.peak, 0);
  EXPECT_EQ(t.seconds, 0);
  const float a[] = {0.1f, -0.7f, std::numeric_limits<float>::quiet_NaN(), 0.3f};
  m.note(a, 4, 0);  // no rate: no seconds
  t = m.take();
  EXPECT_FLOAT_EQ(t.peak, 0.7f);
  EXPECT_EQ(t.seconds, 0);
  std::vector<float> b(8000, 0.25f);
  m.note(b.data(), 8000, 16000);
  m.note(b.data(), 8000, 16000);
  t = m.take();
  EXPECT_FLOAT_EQ(t.peak, 0.25f);
  EXPECT_DOUBLE_EQ(t.seconds, 1.0);
  t = m.take();
  EXPECT_EQ(t.peak, 0);
  EXPECT_EQ(t.seconds, 0);  // the rate stays, the frames do not
}

}  // namespace
}  // namespace quillon::capturelib

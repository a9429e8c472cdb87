#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "core/audio/kernels.h"
#include "core/audio/resampler.h"

namespace quillon::audio {
namespace {

// Ratios needing more phases than this would make the tap table unreasonably large.
constexpr std::int64_t kMaxPhases = 2000;
// Half-width of the window in input samples at a ratio of 1 (scaled up when downsampling).
constexpr double kHalfWidth = 24.0;
// Cut-off as a fraction of the lower Nyquist frequency, leaving room for the transition band.
constexpr double kCutoff = 0.95;

}  // namespace

bool HasAVX2() {
#if defined(QUILLON_AVX2_KERNEL)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

quillon::Result<Resampler> Resampler::New(int in_rate, int out_rate, Kernel kernel) {
  if (in_rate <= 0 || out_rate <= 0) {
    return Fail(fmt::format("bad sample rates {} -> {}", in_rate, out_rate));
  }
  if (kernel == Kernel::kAVX2 && !HasAVX2()) return Fail("the AVX2 resampler cannot run here");
  Resampler r;
  r.avx2_ = kernel == Kernel::kAVX2 || (kernel == Kernel::kAuto && HasAVX2());
  if (in_rate == out_rate) {
    r.passth_ = true;
    return r;
  }
  std::int64_t g = std::gcd(in_rate, out_rate);
  r.l_ = out_rate / g;
  r.m_ = in_rate / g;
  if (r.l_ > kMaxPhases)
    return Fail(fmt::format("sample rate {} is not convertible to {}", in_rate, out_rate));
  r.m_div_ = r.m_ / r.l_;
  r.m_mod_ = r.m_ % r.l_;

  double s = std::max(static_cast<double>(r.m_) / static_cast<double>(r.l_), 1.0);
  double c = kCutoff / s;
  double half = kHalfWidth * s;
  r.w_ = static_cast<std::int64_t>(std::ceil(half));
  const std::int64_t n = 2 * r.w_;
  r.taps_.resize(static_cast<std::size_t>(r.l_ * n));
  std::vector<double> phase(static_cast<std::size_t>(n));
  for (std::int64_t p = 0; p < r.l_; ++p) {
    double sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      double x = static_cast<double>(r.w_ - 1 - k) + static_cast<double>(p) / static_cast<double>(r.l_);
      double t = 0;
      if (std::abs(x) < half) {
        double win = 0.5 + 0.5 * std::cos(std::numbers::pi * x / half);
        double a = c * std::numbers::pi * x;
        t = win * (a == 0 ? 1.0 : std::sin(a) / a);
      }
      phase[static_cast<std::size_t>(k)] = t;
      sum += t;
    }
    float* dst = &r.taps_[static_cast<std::size_t>(p * n)];
    for (std::int64_t k = 0; k < n; ++k)
      dst[k] = static_cast<float>(phase[static_cast<std::size_t>(k)] / sum);
  }
  // Positions before the first input sample read as 0.
  r.base_ = -(r.w_ - 1);
  r.hist_.assign(static_cast<std::size_t>(r.w_ - 1), 0.0f);
  return r;
}

void Resampler::Produce(std::vector<float>& out) {
  const std::size_t n = static_cast<std::size_t>(2 * w_);
  const float* x = Window(i_);
  const float* t = taps_.data() + static_cast<std::size_t>(p_) * n;
  // Eight partial sums keep the single-precision dot product vectorisable; the order is fixed, so
  // the result never depends on how the input was chunked.
  float acc[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) acc[j] += t[k + j] * x[k + j];
  }
  for (std::size_t j = 0; k < n; ++k, ++j) acc[j] += t[k] * x[k];
  out.push_back(((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])));
  ++nOut_;
  Advance(i_, p_);
}

void Resampler::ProduceAVX2(std::vector<float>& out, std::int64_t end_in, std::int64_t end_out) {
#if defined(QUILLON_AVX2_KERNEL)
  const std::size_t n = static_cast<std::size_t>(2 * w_);
  const float* taps = taps_.data();
  for (;;) {
    // Four outputs at once when all four are due: with one phase (l = 1) they share their taps.
    std::int64_t i[4] = {i_}, p[4] = {p_};
    for (int j = 1; j < 4; ++j) {
      i[j] = i[j - 1];
      p[j] = p[j - 1];
      Advance(i[j], p[j]);
    }
    if (i[3] + w_ < end_in && nOut_ + 4 <= end_out) {
      const float* x[4] = {Window(i[0]), Window(i[1]), Window(i[2]), Window(i[3])};
      float y[4];
      if (l_ == 1) {
        avx2::Dot4Shared(taps, x, n, y);
      } else {
        const float* t[4];
        for (int j = 0; j < 4; ++j) t[j] = taps + static_cast<std::size_t>(p[j]) * n;
        avx2::Dot4(t, x, n, y);
      }
      out.insert(out.end(), y, y + 4);
      nOut_ += 4;
      i_ = i[3];
      p_ = p[3];
      Advance(i_, p_);
      continue;
    }
    if (i_ + w_ >= end_in || nOut_ >= end_out) return;
    out.push_back(avx2::Dot(taps + static_cast<std::size_t>(p_) * n, Window(i_), n));
    ++nOut_;
    Advance(i_, p_);
  }
#else
  (void)out, (void)end_in, (void)end_out;
#endif
}

void Resampler::Run(std::vector<float>& out, std::int64_t end_in, std::int64_t end_out) {
  if (avx2_) {
    ProduceAVX2(out, end_in, end_out);
    return;
  }
  while (i_ + w_ < end_in && nOut_ < end_out) Produce(out);
}

void Resampler::Push(std::span<const float> in, std::vector<float>& out) {
  nIn_ += static_cast<std::int64_t>(in.size());
  if (passth_) {
    out.insert(out.end(), in.begin(), in.end());
    nOut_ += static_cast<std::int64_t>(in.size());
    return;
  }
  hist_.insert(hist_.end(), in.begin(), in.end());
  Run(out, nIn_, std::numeric_limits<std::int64_t>::max());
  std::int64_t drop = (i_ - w_ + 1) - base_;
  if (drop > 0) {
    drop = std::min<std::int64_t>(drop, static_cast<std::int64_t>(hist_.size()));
    hist_.erase(hist_.begin(), hist_.begin() + drop);
    base_ += drop;
  }
}

void Resampler::Drain(std::vector<float>& out) {
  if (passth_) return;
  const std::int64_t total = nIn_ * l_ / m_;
  // The last output lies before position nIn and reads w samples past it.
  hist_.resize(static_cast<std::size_t>(nIn_ + w_ - base_), 0.0f);
  Run(out, std::numeric_limits<std::int64_t>::max(), total);
  hist_.clear();
  hist_.shrink_to_fit();
}

}  // namespace quillon::audio

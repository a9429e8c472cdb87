#pragma once
// Pieces of the reader exposed for its tests and the benchmark; not for other packages.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace quillon::audio {

// How the resampler computes its dot products: the baseline for every x86-64 processor, or AVX2
// with FMA, chosen at run time where the processor has them. The two differ only by rounding
// (FMA rounds once where the baseline rounds twice, and sums in another order).
enum class Kernel { kAuto, kBaseline, kAVX2 };
// True when this build has the AVX2 kernel and the processor (and system) can run it.
bool HasAVX2();

// Polyphase windowed-sinc resampler with a rational ratio (output = input x l / m). Output sample n
// lies exactly at input position n x m / l, so the output has no delay and, after Drain, exactly
// floor(received x l / m) samples. With either kernel, feeding the input in any chunking gives the
// same output.
class Resampler {
 public:
  // Fails with "bad sample rates %d -> %d" or "sample rate %d is not convertible to %d", and for
  // kAVX2 where it cannot run.
  static quillon::Result<Resampler> New(int in_rate, int out_rate, Kernel kernel = Kernel::kAuto);

  // Appends every output sample that the received input fully determines.
  void Push(std::span<const float> in, std::vector<float>& out);
  // Appends the remaining outputs, counting input positions past the end as 0. Call once, last.
  void Drain(std::vector<float>& out);

  bool PassThrough() const { return passth_; }
  Kernel kernel() const { return avx2_ ? Kernel::kAVX2 : Kernel::kBaseline; }

 private:
  Resampler() = default;
  // Produces outputs while the next one's window ends before input position `end_in` and fewer
  // than `end_out` outputs exist.
  void Run(std::vector<float>& out, std::int64_t end_in, std::int64_t end_out);
  void Produce(std::vector<float>& out);
  void ProduceAVX2(std::vector<float>& out, std::int64_t end_in, std::int64_t end_out);
  const float* Window(std::int64_t i) const { return hist_.data() + (i - w_ + 1 - base_); }
  // The input position of the next output: (i, p) -> floor((n + 1) m / l), ((n + 1) m) mod l,
  // without a division.
  void Advance(std::int64_t& i, std::int64_t& p) const {
    i += m_div_;
    p += m_mod_;
    if (p >= l_) {
      p -= l_;
      ++i;
    }
  }

  std::int64_t l_ = 1, m_ = 1;
  std::int64_t m_div_ = 1, m_mod_ = 0;  // m / l and m mod l
  std::vector<float> taps_;             // l_ phases of 2 x w_ taps, phase p at p x 2 x w_
  std::int64_t w_ = 0;
  std::vector<float> hist_;  // input from absolute index base_ on
  std::int64_t base_ = 0;
  std::int64_t nOut_ = 0, nIn_ = 0;
  bool passth_ = false;
  bool avx2_ = false;
  // Input position of the next output: floor(nOut x m / l) and (nOut x m) mod l.
  std::int64_t i_ = 0, p_ = 0;
};

// The AVX2 dot products (resampler_avx2.cpp); call them only when HasAVX2().
namespace avx2 {
float Dot(const float* taps, const float* x, std::size_t n);
// out[j] = taps[j] . x[j] for four outputs; Dot4Shared when all four use the same taps.
void Dot4(const float* const taps[4], const float* const x[4], std::size_t n, float out[4]);
void Dot4Shared(const float* taps, const float* const x[4], std::size_t n, float out[4]);
}  // namespace avx2

// Mean square of each consecutive 6,400-sample block (the last may be shorter), in double.
std::vector<double> BlockMeanSquares(std::span<const float> samples);

// Go-style %v of a double (shortest form, exponent from 1e+06 on).
std::string FormatFloat(double v);

}  // namespace quillon::audio

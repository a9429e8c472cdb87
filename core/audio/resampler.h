#pragma once
// The streaming sample-rate converter shared by the track reader and the capture library.
#include <cstdint>
#include <span>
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
  // Input samples each output looks ahead of its position (0 when passing through). Feeding this
  // many zeros first turns the resampler into a causal one: the signal is delayed by as much, and
  // after n inputs exactly ceil(n x l / m) samples have come out, with nothing held back.
  std::int64_t Lookahead() const { return passth_ ? 0 : w_; }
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

}  // namespace quillon::audio

#pragma once
// Pieces of the reader exposed for its tests and the benchmark; not for other packages.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "engine/audio/resampler.h"

namespace quillon::audio {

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

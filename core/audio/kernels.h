#pragma once
// The resampler's AVX2 dot products (resampler_avx2.cpp); call them only when HasAVX2().
#include <cstddef>

namespace quillon::audio::avx2 {

float Dot(const float* taps, const float* x, std::size_t n);
// out[j] = taps[j] . x[j] for four outputs; Dot4Shared when all four use the same taps.
void Dot4(const float* const taps[4], const float* const x[4], std::size_t n, float out[4]);
void Dot4Shared(const float* taps, const float* const x[4], std::size_t n, float out[4]);

}  // namespace quillon::audio::avx2

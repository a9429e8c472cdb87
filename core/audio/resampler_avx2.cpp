// The resampler's dot products with AVX2 and FMA. This file alone is compiled for those
// instructions; the resampler calls into it only after checking at run time that the processor
// has them.
//
// Every output is computed the same way whatever function computes it, so that the output never
// depends on how outputs were grouped (and so on how the input was chunked): two accumulators of
// eight lanes take alternate blocks of eight taps, are added, reduced in a fixed order, and the
// taps past the last whole block are added one by one at the end.
#include <immintrin.h>

#include <cstddef>

#include "core/audio/kernels.h"

namespace quillon::audio::avx2 {
namespace {

inline float Reduce(__m256 even, __m256 odd) {
  const __m256 s = _mm256_add_ps(even, odd);
  __m128 v = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_movehdup_ps(v));
  return _mm_cvtss_f32(v);
}

inline float Tail(const float* t, const float* x, std::size_t from, std::size_t n) {
  float sum = 0;
  for (std::size_t k = from; k < n; ++k) sum = __builtin_fmaf(t[k], x[k], sum);
  return sum;
}

}  // namespace

float Dot(const float* t, const float* x, std::size_t n) {
  const std::size_t blocks = n / 8;
  __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    even = _mm256_fmadd_ps(_mm256_loadu_ps(t + 8 * b), _mm256_loadu_ps(x + 8 * b), even);
    odd = _mm256_fmadd_ps(_mm256_loadu_ps(t + 8 * b + 8), _mm256_loadu_ps(x + 8 * b + 8), odd);
  }
  if (b < blocks) even = _mm256_fmadd_ps(_mm256_loadu_ps(t + 8 * b), _mm256_loadu_ps(x + 8 * b), even);
  return Reduce(even, odd) + Tail(t, x, 8 * blocks, n);
}

void Dot4(const float* const t[4], const float* const x[4], std::size_t n, float out[4]) {
  const std::size_t blocks = n / 8;
  __m256 e0 = _mm256_setzero_ps(), e1 = e0, e2 = e0, e3 = e0, o0 = e0, o1 = e0, o2 = e0, o3 = e0;
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const std::size_t k = 8 * b;
    e0 = _mm256_fmadd_ps(_mm256_loadu_ps(t[0] + k), _mm256_loadu_ps(x[0] + k), e0);
    e1 = _mm256_fmadd_ps(_mm256_loadu_ps(t[1] + k), _mm256_loadu_ps(x[1] + k), e1);
    e2 = _mm256_fmadd_ps(_mm256_loadu_ps(t[2] + k), _mm256_loadu_ps(x[2] + k), e2);
    e3 = _mm256_fmadd_ps(_mm256_loadu_ps(t[3] + k), _mm256_loadu_ps(x[3] + k), e3);
    o0 = _mm256_fmadd_ps(_mm256_loadu_ps(t[0] + k + 8), _mm256_loadu_ps(x[0] + k + 8), o0);
    o1 = _mm256_fmadd_ps(_mm256_loadu_ps(t[1] + k + 8), _mm256_loadu_ps(x[1] + k + 8), o1);
    o2 = _mm256_fmadd_ps(_mm256_loadu_ps(t[2] + k + 8), _mm256_loadu_ps(x[2] + k + 8), o2);
    o3 = _mm256_fmadd_ps(_mm256_loadu_ps(t[3] + k + 8), _mm256_loadu_ps(x[3] + k + 8), o3);
  }
  if (b < blocks) {
    const std::size_t k = 8 * b;
    e0 = _mm256_fmadd_ps(_mm256_loadu_ps(t[0] + k), _mm256_loadu_ps(x[0] + k), e0);
    e1 = _mm256_fmadd_ps(_mm256_loadu_ps(t[1] + k), _mm256_loadu_ps(x[1] + k), e1);
    e2 = _mm256_fmadd_ps(_mm256_loadu_ps(t[2] + k), _mm256_loadu_ps(x[2] + k), e2);
    e3 = _mm256_fmadd_ps(_mm256_loadu_ps(t[3] + k), _mm256_loadu_ps(x[3] + k), e3);
  }
  out[0] = Reduce(e0, o0) + Tail(t[0], x[0], 8 * blocks, n);
  out[1] = Reduce(e1, o1) + Tail(t[1], x[1], 8 * blocks, n);
  out[2] = Reduce(e2, o2) + Tail(t[2], x[2], 8 * blocks, n);
  out[3] = Reduce(e3, o3) + Tail(t[3], x[3], 8 * blocks, n);
}

void Dot4Shared(const float* t, const float* const x[4], std::size_t n, float out[4]) {
  const std::size_t blocks = n / 8;
  __m256 e0 = _mm256_setzero_ps(), e1 = e0, e2 = e0, e3 = e0, o0 = e0, o1 = e0, o2 = e0, o3 = e0;
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const std::size_t k = 8 * b;
    const __m256 te = _mm256_loadu_ps(t + k), to = _mm256_loadu_ps(t + k + 8);
    e0 = _mm256_fmadd_ps(te, _mm256_loadu_ps(x[0] + k), e0);
    e1 = _mm256_fmadd_ps(te, _mm256_loadu_ps(x[1] + k), e1);
    e2 = _mm256_fmadd_ps(te, _mm256_loadu_ps(x[2] + k), e2);
    e3 = _mm256_fmadd_ps(te, _mm256_loadu_ps(x[3] + k), e3);
    o0 = _mm256_fmadd_ps(to, _mm256_loadu_ps(x[0] + k + 8), o0);
    o1 = _mm256_fmadd_ps(to, _mm256_loadu_ps(x[1] + k + 8), o1);
    o2 = _mm256_fmadd_ps(to, _mm256_loadu_ps(x[2] + k + 8), o2);
    o3 = _mm256_fmadd_ps(to, _mm256_loadu_ps(x[3] + k + 8), o3);
  }
  if (b < blocks) {
    const std::size_t k = 8 * b;
    const __m256 te = _mm256_loadu_ps(t + k);
    e0 = _mm256_fmadd_ps(te, _mm256_loadu_ps(x[0] + k), e0);
    e1 = _mm256_fmadd_ps(te, _mm256_loadu_ps(x[1] + k), e1);
    e2 = _mm256_fmadd_ps(te, _mm256_loadu_ps(x[2] + k), e2);
    e3 = _mm256_fmadd_ps(te, _mm256_loadu_ps(x[3] + k), e3);
  }
  out[0] = Reduce(e0, o0) + Tail(t, x[0], 8 * blocks, n);
  out[1] = Reduce(e1, o1) + Tail(t, x[1], 8 * blocks, n);
  out[2] = Reduce(e2, o2) + Tail(t, x[2], 8 * blocks, n);
  out[3] = Reduce(e3, o3) + Tail(t, x[3], 8 * blocks, n);
}

}  // namespace quillon::audio::avx2

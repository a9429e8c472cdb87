#include "speechlib/quendrix/fp16.h"

#include <bit>
#include <cassert>

namespace quillon::quendrix {

uint16_t FloatToHalf(float f) {
  constexpr uint32_t kInf32 = 255u << 23;
  constexpr uint32_t kHalfOverflow = (127u + 16) << 23;  // 65536.0f: rounds to infinity
  constexpr uint32_t kHalfMinNormal = 113u << 23;        // 2^-14
  // Adding this float shifts a subnormal's ten mantissa bits to the bottom of the sum, so the
  // hardware's own round-to-nearest-even does the rounding.
  constexpr uint32_t kSubnormalMagic = ((127u - 15) + (23 - 10) + 1) << 23;

  uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = x & 0x80000000u;
  x ^= sign;
  uint32_t h;
  if (x >= kHalfOverflow) {
    h = x > kInf32 ? 0x7e00u : 0x7c00u;
  } else if (x < kHalfMinNormal) {
    const float sum = std::bit_cast<float>(x) + std::bit_cast<float>(kSubnormalMagic);
    h = std::bit_cast<uint32_t>(sum) - kSubnormalMagic;
  } else {
    const uint32_t odd = (x >> 13) & 1u;
    // Rebias the exponent and add just under half an ulp, plus one when the kept mantissa is odd:
    // a tie then carries only towards the even neighbour. A carry out of the mantissa lands in the
    // exponent, which is how 65520 and above become infinity.
    x += (static_cast<uint32_t>(15 - 127) << 23) + 0xfffu + odd;
    h = x >> 13;
  }
  return static_cast<uint16_t>(h | (sign >> 16));
}

float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
  if (exp == 0) {
    const float v = static_cast<float>(mant) * 0x1p-24f;
    return sign ? -v : v;
  }
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

void FloatsToHalves(std::span<const float> in, std::span<uint16_t> out) {
  assert(in.size() == out.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = FloatToHalf(in[i]);
}

void HalvesToFloats(std::span<const uint16_t> in, std::span<float> out) {
  assert(in.size() == out.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = HalfToFloat(in[i]);
}

}  // namespace quillon::quendrix

#pragma once
// IEEE half precision (binary16) to and from 32-bit floats, as the neural engine exchanges tensors.
#include <cstdint>
#include <span>

namespace quillon::quendrix {

// Nearest half-precision value, ties to even; out-of-range values become infinities, NaN stays NaN.
uint16_t FloatToHalf(float f);
// Exact: every half-precision value is a float.
float HalfToFloat(uint16_t h);

// Element-wise over equally long spans.
void FloatsToHalves(std::span<const float> in, std::span<uint16_t> out);
void HalvesToFloats(std::span<const uint16_t> in, std::span<float> out);

}  // namespace quillon::quendrix

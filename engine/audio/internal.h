#pragma once
// Pieces of the reader exposed for its tests and the benchmark; not for other packages.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "core/audio/resampler.h"

namespace quillon::audio {

// Mean square of each consecutive 6,400-sample block (the last may be shorter), in double.
std::vector<double> BlockMeanSquares(std::span<const float> samples);

// Go-style %v of a double (shortest form, exponent from 1e+06 on).
std::string FormatFloat(double v);

}  // namespace quillon::audio

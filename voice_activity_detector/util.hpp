// Small numeric helpers of the detector.
#pragma once

#include <cmath>
#include <cstddef>

namespace vad {

// Maximum / minimum that ignore a NaN operand (the other one is returned).
inline float max_nan(float a, float b) { return std::fmax(a, b); }
inline float min_nan(float a, float b) { return std::fmin(a, b); }

// Dot product of two float sequences with eight interleaved partial sums (vectorises without
// reassociating a single accumulator).
float dot(const float* a, const float* b, std::size_t n);

}  // namespace vad

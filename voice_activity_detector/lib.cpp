/*
 * Builds the detector's analysis window and its DCT cosine table once per process. After that, dct
 * reads the table as a 22x22 matrix to transform band vectors.
 */
#include "voice_activity_detector/lib.hpp"

#include <cmath>
#include <numbers>

namespace vad {

DetectorTables::DetectorTables() {
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    // With s = sin(pi(i+0.5)/960), the window value is sin(pi/2 * s^2). For i+480 the inner sine
    // becomes a cosine, so w[i]^2 + w[i+480]^2 = 1. The window is symmetric, so only the first
    // half is computed and then mirrored.
    const double s = std::sin(pi * (static_cast<double>(i) + 0.5) / static_cast<double>(kWindowSize));
    const auto w = static_cast<float>(std::sin(0.5 * pi * s * s));
    window[i] = w;
    window[kWindowSize - 1 - i] = w;
  }
  for (std::size_t k = 0; k < kBands; ++k) {
    for (std::size_t j = 0; j < kBands; ++j) {
      auto v = static_cast<float>(
          std::cos((static_cast<double>(k) + 0.5) * static_cast<double>(j) * pi / static_cast<double>(kBands)));
      if (j == 0) v *= 0.70710677f;
      dct_table[k * kBands + j] = v;
    }
  }
}

const DetectorTables& DetectorTables::get() {
  static const DetectorTables tables;  // magic static: built once, safe under concurrent first use
  return tables;
}

std::array<float, kBands> DetectorTables::dct(const float* input) const {
  // The factor sqrt(2/22), together with the 1/sqrt(2) on column 0, makes the transform
  // orthonormal.
  static const double scale = std::sqrt(2.0 / static_cast<double>(kBands));
  std::array<float, kBands> out{};
  for (std::size_t i = 0; i < kBands; ++i) {
    float sum = 0.0f;
    // Entry (j, i) is read, so out[i] = scale * sum_j input[j] cos((j+0.5) i pi / 22).
    for (std::size_t j = 0; j < kBands; ++j) sum += input[j] * dct_table[j * kBands + i];
    out[i] = static_cast<float>(static_cast<double>(sum) * scale);
  }
  return out;
}

}  // namespace vad

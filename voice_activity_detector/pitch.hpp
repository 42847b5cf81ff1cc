// Pitch analysis of the detector's history: decimation, LPC whitening, two-stage correlation
// search and a check for period doubling.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "voice_activity_detector/lib.hpp"

namespace vad {

class PitchAnalysis {
 public:
  static constexpr std::size_t kDecimated = kHistorySize / 2;        // 864
  static constexpr std::size_t kMaxPeriodDec = kPitchMaxPeriod / 2;  // 384
  static constexpr std::size_t kFrameDec = kWindowSize / 2;          // 480
  static constexpr std::size_t kMinPeriodDec = kPitchMinPeriod / 2;  // 30

  PitchAnalysis() = default;

  // Pitch period (60..767) of the newest frame of `history` (1728 samples, newest last).
  std::size_t estimate(std::span<const float> history);

  std::size_t last_period() const { return last_period_; }
  float last_gain() const { return last_gain_; }

 private:
  std::size_t last_period_ = 0;
  float last_gain_ = 0.0f;
  // Scratch, not kept between frames.
  std::array<float, kDecimated> dec_{};
  std::array<float, 147> xc_{};
  std::array<float, 294> xf_{};
  std::array<float, kMaxPeriodDec + 1> yy_{};
};

}  // namespace vad

// Shared sizes, the process-wide tables of the voice activity detector and its 22-point DCT.
#pragma once

#include <array>
#include <cstddef>

namespace vad {

inline constexpr std::size_t kFrameSize = 480;       // 10 ms at 48000 Hz
inline constexpr std::size_t kWindowSize = 960;      // previous frame + this one
inline constexpr std::size_t kFreqSize = 481;        // bins 0..480, 50 Hz apart
inline constexpr std::size_t kBands = 22;
inline constexpr std::size_t kPitchMinPeriod = 60;
inline constexpr std::size_t kPitchMaxPeriod = 768;
inline constexpr std::size_t kHistorySize = kPitchMaxPeriod + kWindowSize;  // 1728
inline constexpr std::size_t kCepsMemory = 8;
inline constexpr std::size_t kFeatures = 42;

// Band edges in units of 4 bins (200 Hz).
inline constexpr std::array<int, kBands> kBandEdges = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                       14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

struct Complex {
  float re = 0.0f;
  float im = 0.0f;
};

// Computed once per process on first use (thread-safe), read-only afterwards.
struct DetectorTables {
  std::array<float, kWindowSize> window{};
  // Entry (k, j) at k * 22 + j = cos((k + 0.5) j pi / 22), column 0 scaled by 1/sqrt(2).
  std::array<float, kBands * kBands> dct_table{};

  static const DetectorTables& get();

  // Orthonormal DCT-II of length 22.
  std::array<float, kBands> dct(const float* input) const;

 private:
  DetectorTables();
};

}  // namespace vad

// The detector's 960-point real transform.
#pragma once

#include <span>

#include "base/pffft.hpp"
#include "voice_activity_detector/lib.hpp"

namespace vad {

// The transform's set-up is made once per process and only read; each instance owns its aligned input,
// output and scratch buffers, so instances may run on different threads at once.
class RealTransform {
 public:
  RealTransform();
  RealTransform(const RealTransform&) = delete;
  RealTransform& operator=(const RealTransform&) = delete;

  // X[k] = sum_n x[n] e^(-2 pi i k n / 960) for k = 0..480. Any other sizes are a broken invariant.
  void forward(std::span<const float> input, std::span<Complex> output);

 private:
  base::pffft::AlignedFloats in_, out_, work_;
};

}  // namespace vad

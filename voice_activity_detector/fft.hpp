// The detector's 960-point real transform, built on a 480-point single-precision complex FFT.
#pragma once

#include <span>
#include <vector>

#include "base/pffft.hpp"
#include "voice_activity_detector/lib.hpp"

namespace vad {

// A forward complex transform of 480 points: Z[k] = sum_n z[n] e^(-2 pi i k n / 480), unscaled.
// The transform's set-up is made once per process and only read; each instance owns its aligned input,
// output and scratch buffers, so instances may run on different threads at once.
class ComplexFft480 {
 public:
  ComplexFft480();
  ComplexFft480(const ComplexFft480&) = delete;
  ComplexFft480& operator=(const ComplexFft480&) = delete;

  // Input buffer (480 values) to fill before `run`, output buffer (480 values) valid after it.
  Complex* input() { return in_.data(); }
  const Complex* output() const { return out_.data(); }
  void run();

 private:
  std::vector<Complex, base::pffft::AlignedAllocator<Complex>> in_, out_;
  base::pffft::AlignedFloats work_;
};

class RealTransform {
 public:
  explicit RealTransform(const DetectorTables& tables);

  // X[k] = sum_n x[n] e^(-2 pi i k n / 960) for k = 0..480. Any other sizes are a broken invariant.
  void forward(std::span<const float> input, std::span<Complex> output);

 private:
  const DetectorTables& tables_;
  ComplexFft480 fft_;
};

}  // namespace vad

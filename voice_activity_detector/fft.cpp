#include "voice_activity_detector/fft.hpp"

#include "base/panic.hpp"

namespace vad {
namespace {

static_assert(sizeof(Complex) == 2 * sizeof(float) && alignof(Complex) <= alignof(float),
              "Complex must be an interleaved pair of floats");
static_assert(base::pffft::supported_size(kFrameSize, PFFFT_COMPLEX));

PFFFT_Setup* shared_setup() {
  static PFFFT_Setup* const setup = [] {
    PFFFT_Setup* s = pffft_new_setup(static_cast<int>(kFrameSize), PFFFT_COMPLEX);
    if (s == nullptr) base::panic("failed to set up the 480-point transform");
    return s;
  }();
  return setup;
}

}  // namespace

ComplexFft480::ComplexFft480() : in_(kFrameSize), out_(kFrameSize), work_(2 * kFrameSize) {
  shared_setup();
}

void ComplexFft480::run() {
  pffft_transform_ordered(shared_setup(), reinterpret_cast<const float*>(in_.data()),
                          reinterpret_cast<float*>(out_.data()), work_.data(), PFFFT_FORWARD);
}

RealTransform::RealTransform(const DetectorTables& tables) : tables_(tables) {}

void RealTransform::forward(std::span<const float> input, std::span<Complex> output) {
  if (input.size() != kWindowSize || output.size() != kFreqSize) {
    base::panic("real transform needs 960 input samples and 481 output bins");
  }
  Complex* z = fft_.input();
  for (std::size_t n = 0; n < kFrameSize; ++n) z[n] = Complex{input[2 * n], input[2 * n + 1]};
  fft_.run();
  const Complex* Z = fft_.output();
  for (std::size_t k = 0; k < kFrameSize; ++k) {
    const Complex a = Z[k];
    const Complex b = Z[k == 0 ? 0 : kFrameSize - k];
    const Complex sum{a.re + b.re, a.im + b.im};
    const Complex diff{a.re - b.re, a.im - b.im};
    const float s = tables_.twiddles[k].re;
    const float c = tables_.twiddles[k].im;
    output[k].re = 0.5f * ((sum.re + c * sum.im) - s * diff.re);
    output[k].im = 0.5f * ((diff.im - s * sum.im) - c * diff.re);
  }
  output[kFrameSize] = Complex{Z[0].re - Z[0].im, 0.0f};
}

}  // namespace vad

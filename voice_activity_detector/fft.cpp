/*
 * Computes the 960-point real forward transform of the detector through pffft. All instances share
 * one pffft set-up, which is built lazily on first use. Each instance copies its input into its
 * own aligned buffer, runs the ordered transform, and unpacks the result into 481 bins.
 */
#include "voice_activity_detector/fft.hpp"

#include <algorithm>

#include "base/panic.hpp"

namespace vad {
namespace {

// This check turns a window size that pffft cannot handle as a real transform into a compile error
// rather than a runtime panic.
static_assert(base::pffft::supported_size(kWindowSize, PFFFT_REAL));

PFFFT_Setup* shared_setup() {
  // The function-local static is initialised exactly once, even when the first calls come from
  // several threads. A failed set-up panics instead of returning null.
  static PFFFT_Setup* const setup = [] {
    PFFFT_Setup* s = pffft_new_setup(static_cast<int>(kWindowSize), PFFFT_REAL);
    if (s == nullptr) base::panic("failed to set up the 960-point transform");
    return s;
  }();
  return setup;
}

}  // namespace

RealTransform::RealTransform() : in_(kWindowSize), out_(kWindowSize), work_(kWindowSize) {
  // Touching the set-up here makes a failed set-up panic when the object is constructed, not on
  // the first forward call.
  shared_setup();
}

void RealTransform::forward(std::span<const float> input, std::span<Complex> output) {
  if (input.size() != kWindowSize || output.size() != kFreqSize) {
    base::panic("real transform needs 960 input samples and 481 output bins");
  }
  std::copy(input.begin(), input.end(), in_.begin());
  pffft_transform_ordered(shared_setup(), in_.data(), out_.data(), work_.data(), PFFFT_FORWARD);
  // X0 and X480 (both real) come first, then X1..X479 as (re, im) pairs.
  output[0] = Complex{out_[0], 0.0f};
  for (std::size_t k = 1; k < kFrameSize; ++k) output[k] = Complex{out_[2 * k], out_[2 * k + 1]};
  // The real Nyquist term sits in pffft's second slot, so it is read after the pairs loop has
  // consumed slots 2 to 959.
  output[kFrameSize] = Complex{out_[1], 0.0f};
}

}  // namespace vad

/*
 * For each plane, outputs the stored frames followed by the current frame, then shifts the history
 * by one frame, dropping the oldest.
 */
#include "speech_enhancer/nn/kernels/history.hpp"

#include <cstring>

namespace enhancer::nn {

void HistoryKernel::run(float* a) const {
  size_t block = frames_ * width_;
  for (size_t p = 0; p < planes_; ++p) {
    float* h = a + hist_ + p * block;
    float* y = a + out_ + p * (block + width_);
    std::memcpy(y, h, block * sizeof(float));
    std::memcpy(y + block, a + in_ + p * width_, width_ * sizeof(float));
    // Copies from y, not from within h, so the source and destination never overlap.
    std::memcpy(h, y + width_, block * sizeof(float));
  }
}

}  // namespace enhancer::nn

// The streamed form of a Pad on the time axis.
#pragma once

#include <cstddef>

#include "speech_enhancer/nn/engine.hpp"

namespace enhancer::nn {

// Writes the last `frames` frames of the input, then this frame, and keeps the newest `frames` frames in the
// history region (run state) for the next step. Each of `planes` planes is `width` floats a frame.
class HistoryKernel final : public Kernel {
 public:
  HistoryKernel(size_t in, size_t out, size_t hist, size_t planes, size_t frames, size_t width)
      : in_(in), out_(out), hist_(hist), planes_(planes), frames_(frames), width_(width) {}
  void run(float* a) const override;

 private:
  size_t in_, out_, hist_, planes_, frames_, width_;
};

}  // namespace enhancer::nn

// One step of a forward GRU layer (ONNX gate order z, r, h) whose hidden state lives in the run state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "speech_enhancer/nn/engine.hpp"

namespace enhancer::nn {

class GruKernel final : public Kernel {
 public:
  struct Layout {
    int64_t batch, in_dim, hidden;
    bool lbr;  // linear_before_reset
  };
  // Arena offsets: the input `x`, the hidden state `state` (run state), scratch `gx` and `gh` of 3*hidden
  // floats each, and the two outputs `y` (the sequence) and `yh` (the last hidden state).
  struct Places {
    size_t x, state, gx, gh, y, yh;
  };
  GruKernel(Layout l, Places p, const float* w, const float* r, const float* b) : l_(l), p_(p), w_(w), r_(r), b_(b) {}
  void run(float* a) const override;

 private:
  void step(float* a, int64_t n) const;
  void update_default(float* h, float* gxp, float* ghp) const;
  void update_linear_before_reset(float* h, const float* gxp, const float* ghp) const;

  Layout l_;
  Places p_;
  const float* w_;
  const float* r_;
  const float* b_;
};

}  // namespace enhancer::nn

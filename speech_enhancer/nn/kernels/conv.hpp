// Convolutions of one frame: the 2-D convolution over [channel, time, frequency] whose time span is the
// history in front of this frame, and the transposed convolution along the frequency axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "speech_enhancer/nn/engine.hpp"

namespace enhancer::nn {

class ConvKernel final : public Kernel {
 public:
  struct Geometry {
    int64_t groups, cg, mg, in_plane, k, p;  // k = cg*kh*kw, p = output positions per channel
  };
  // `table` gives, for each (k, p), the input element of the group or -1 for padding; empty for a
  // pointwise convolution, which reads the input as it is. `col` is scratch of k*p floats for the gathered
  // columns (unused by depthwise convolutions).
  ConvKernel(Geometry g, size_t in, size_t out, size_t col, const float* w, const float* bias,
             std::vector<int32_t> table)
      : g_(g), in_(in), out_(out), col_(col), w_(w), bias_(bias), table_(std::move(table)) {}
  void run(float* a) const override;

 private:
  Geometry g_;
  size_t in_, out_, col_;
  const float* w_;
  const float* bias_;
  std::vector<int32_t> table_;
};

// Transposed convolution along the frequency axis (one frame in, one frame out).
class ConvTransposeKernel final : public Kernel {
 public:
  struct Geometry {
    int64_t groups, cg, mg, win, wout, kw, stride, pad, dil;
  };
  ConvTransposeKernel(Geometry g, size_t in, size_t out, const float* w, const float* bias)
      : g_(g), in_(in), out_(out), w_(w), bias_(bias) {}
  void run(float* a) const override;

 private:
  void fill_bias(float* y) const;

  Geometry g_;
  size_t in_, out_;
  const float* w_;
  const float* bias_;
};

}  // namespace enhancer::nn

// Rows times constant matrices: the grouped linear layers and plain matrix products of the networks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "speech_enhancer/nn/engine.hpp"

namespace enhancer::nn {

// Rows of x times a constant matrix per group: "btgi,gih->btgh" (groups = 1 is a plain MatMul). `wt` holds
// each group's matrix transposed ([out_dim x in_dim], row-major), so that each output is one dot product.
class GroupedLinearKernel final : public Kernel {
 public:
  GroupedLinearKernel(int64_t rows, int64_t groups, int64_t in_dim, int64_t out_dim, size_t in, size_t out,
                      const float* wt)
      : rows_(rows), groups_(groups), i_(in_dim), h_(out_dim), in_(in), out_(out), wt_(wt) {}
  void run(float* a) const override;

 private:
  int64_t rows_, groups_, i_, h_;
  size_t in_, out_;
  const float* wt_;
};

}  // namespace enhancer::nn

/*
 * For each row and group, one matrix-vector product of the group's transposed weights with its
 * in_dim inputs gives out_dim outputs.
 */
#include "speech_enhancer/nn/kernels/linear.hpp"

#include "speech_enhancer/nn/simd.hpp"

namespace enhancer::nn {

void GroupedLinearKernel::run(float* a) const {
  for (int64_t r = 0; r < rows_; ++r)
    for (int64_t g = 0; g < groups_; ++g) {
      matvec(wt_ + g * h_ * i_, h_, i_, a + in_ + (r * groups_ + g) * i_, a + out_ + (r * groups_ + g) * h_);
    }
}

}  // namespace enhancer::nn

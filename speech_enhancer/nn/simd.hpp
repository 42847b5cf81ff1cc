// The two products the engine's kernels spend their time in, with a fast path chosen at run time on
// processors that have AVX2 and FMA (Eigen's portable code otherwise, which is vectorised for the target).
#pragma once

#include <cstdint>

namespace enhancer::nn {

// y[rows] = W[rows x cols] · x[cols]; W row-major.
void matvec(const float* w, int64_t rows, int64_t cols, const float* x, float* y);
// Y[m x p] = W[m x k] · C[k x p]; all row-major.
void matmat(const float* w, int64_t m, int64_t k, const float* c, int64_t p, float* y);

}  // namespace enhancer::nn

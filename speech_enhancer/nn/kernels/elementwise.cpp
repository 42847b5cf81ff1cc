/*
 * Runs the activation, arithmetic and gather kernels in place on the arena. Each kernel reads its
 * operands at fixed offsets, or through constant pointers, and writes n floats at its output
 * offset. Relu processes four floats at a time with SSE2 or NEON where available and handles the
 * rest with the scalar loop.
 */
#include "speech_enhancer/nn/kernels/elementwise.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace enhancer::nn {

namespace {

// max(x, 0) without branches (activations are about half negative); NaN stays NaN.
void relu(const float* x, float* y, size_t n) {
  size_t k = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps();
  // When either operand is NaN, max returns its second operand, x, so NaN passes through. max(0,
  // -0) also keeps -0, matching the scalar loop.
  for (; k + 4 <= n; k += 4) _mm_storeu_ps(y + k, _mm_max_ps(zero, _mm_loadu_ps(x + k)));
#elif defined(__ARM_NEON)
  // A select rather than vmaxq_f32, which would turn -0 into +0: the same bits as the scalar loop below.
  const float32x4_t zero = vdupq_n_f32(0.0f);
  for (; k + 4 <= n; k += 4) {
    const float32x4_t v = vld1q_f32(x + k);
    vst1q_f32(y + k, vbslq_f32(vcltq_f32(v, zero), zero, v));
  }
#endif
  // Handles the whole array without SIMD, or the fewer than four elements left over after it.
  for (; k < n; ++k) y[k] = x[k] < 0.0f ? 0.0f : x[k];
}

}  // namespace

void UnaryKernel::run(float* a) const {
  const float* x = a + in_;
  float* y = a + out_;
  switch (op_) {
    case UnaryOp::Relu: relu(x, y, n_); break;
    case UnaryOp::Sigmoid:
      for (size_t k = 0; k < n_; ++k) y[k] = sigmoid(x[k]);
      break;
    case UnaryOp::Tanh:
      for (size_t k = 0; k < n_; ++k) y[k] = std::tanh(x[k]);
      break;
  }
}

void BinaryKernel::run(float* arena) const {
  const float* x = a_.get(arena);
  const float* y = b_.get(arena);
  float* z = arena + out_;
  // There is one loop per broadcast case, so the common equal-shape case does no index lookups. A
  // non-empty ia or ib maps each output element to the operand element it reads.
  if (ia_.empty() && ib_.empty()) {
    for (size_t k = 0; k < n_; ++k) z[k] = apply(op_, x[k], y[k]);
  } else if (ia_.empty()) {
    for (size_t k = 0; k < n_; ++k) z[k] = apply(op_, x[k], y[ib_[k]]);
  } else if (ib_.empty()) {
    for (size_t k = 0; k < n_; ++k) z[k] = apply(op_, x[ia_[k]], y[k]);
  } else {
    for (size_t k = 0; k < n_; ++k) z[k] = apply(op_, x[ia_[k]], y[ib_[k]]);
  }
}

void GatherKernel::run(float* a) const {
  const float* x = a + in_;
  float* y = a + out_;
  // idx_ holds, for each output element, the input offset it reads, which is precomputed at build
  // time.
  for (size_t k = 0; k < idx_.size(); ++k) y[k] = x[idx_[k]];
}

}  // namespace enhancer::nn

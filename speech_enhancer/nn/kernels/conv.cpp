#include "speech_enhancer/nn/kernels/conv.hpp"

#include "speech_enhancer/nn/simd.hpp"

namespace enhancer::nn {

// One function for both forms, depthwise and grouped: split into a function each (or a call per group), the
// encoder's step ran about 2% slower (the compiler keeps the depthwise sum in registers less well).
void ConvKernel::run(float* a) const {
  const int64_t K = g_.k, P = g_.p;
  if (g_.cg == 1 && g_.mg == 1 && !table_.empty()) {
    // Depthwise: each output channel reads one input channel; no need to gather columns first.
    for (int64_t grp = 0; grp < g_.groups; ++grp) {
      const float* x = a + in_ + grp * g_.in_plane;
      const float* wk = w_ + grp * K;
      float* y = a + out_ + grp * P;
      for (int64_t q = 0; q < P; ++q) {
        float s = 0.0f;
        for (int64_t e = 0; e < K; ++e) {
          int32_t i = table_[static_cast<size_t>(e * P + q)];
          if (i >= 0) s += wk[e] * x[i];
        }
        y[q] = s + (bias_ ? bias_[grp] : 0.0f);
      }
    }
    return;
  }
  // Per group: gather the input columns (unless pointwise), one matrix product, then the bias.
  for (int64_t grp = 0; grp < g_.groups; ++grp) {
    const float* x = a + in_ + grp * g_.cg * g_.in_plane;
    const float* colp = x;
    if (!table_.empty()) {
      float* col = a + col_;
      for (int64_t e = 0; e < K * P; ++e) {
        int32_t i = table_[static_cast<size_t>(e)];
        col[e] = i < 0 ? 0.0f : x[i];
      }
      colp = col;
    }
    float* y = a + out_ + grp * g_.mg * P;
    matmat(w_ + grp * g_.mg * K, g_.mg, K, colp, P, y);
    if (bias_)
      for (int64_t m = 0; m < g_.mg; ++m) {
        float b = bias_[grp * g_.mg + m];
        for (int64_t q = 0; q < P; ++q) y[m * P + q] += b;
      }
  }
}

void ConvTransposeKernel::fill_bias(float* y) const {
  for (int64_t m = 0; m < g_.groups * g_.mg; ++m) {
    float b = bias_ ? bias_[m] : 0.0f;
    for (int64_t q = 0; q < g_.wout; ++q) y[m * g_.wout + q] = b;
  }
}

void ConvTransposeKernel::run(float* a) const {
  const float* x = a + in_;
  float* y = a + out_;
  fill_bias(y);
  for (int64_t grp = 0; grp < g_.groups; ++grp)
    for (int64_t ci = 0; ci < g_.cg; ++ci) {
      int64_t c = grp * g_.cg + ci;
      const float* xc = x + c * g_.win;
      for (int64_t mi = 0; mi < g_.mg; ++mi) {
        float* ym = y + (grp * g_.mg + mi) * g_.wout;
        const float* wk = w_ + (c * g_.mg + mi) * g_.kw;
        for (int64_t iw = 0; iw < g_.win; ++iw)
          for (int64_t k = 0; k < g_.kw; ++k) {
            int64_t ow = iw * g_.stride - g_.pad + k * g_.dil;
            if (ow >= 0 && ow < g_.wout) ym[ow] += xc[iw] * wk[k];
          }
      }
    }
}

}  // namespace enhancer::nn

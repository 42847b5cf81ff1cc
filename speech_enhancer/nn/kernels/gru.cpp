/*
 * Advances a GRU by one time step for each batch row. The input and recurrent projections go into
 * the gx and gh scratch, the gates are computed, and the hidden state is updated in place in the
 * run state and then copied to both outputs. Because the state lives in the arena, each run
 * continues from the previous step.
 */
#include "speech_enhancer/nn/kernels/gru.hpp"

#include <cmath>
#include <cstring>

#include "speech_enhancer/nn/kernels/elementwise.hpp"
#include "speech_enhancer/nn/simd.hpp"

namespace enhancer::nn {

void GruKernel::run(float* a) const {
  for (int64_t n = 0; n < l_.batch; ++n) step(a, n);
}

void GruKernel::step(float* a, int64_t n) const {
  const int64_t H = l_.hidden;
  const float* xp = a + p_.x + n * l_.in_dim;
  float* h = a + p_.state + n * H;
  matvec(w_, 3 * H, l_.in_dim, xp, a + p_.gx);
  // With linear_before_reset, the candidate rows of R are applied to h here. Otherwise only the z
  // and r rows are, because the candidate needs r ⊙ h first.
  matvec(r_, l_.lbr ? 3 * H : 2 * H, H, h, a + p_.gh);
  float* gxp = a + p_.gx;
  float* ghp = a + p_.gh;
  for (int64_t k = 0; k < 3 * H; ++k) {
    // b_ holds the 3H input biases first, then the 3H recurrent biases.
    gxp[k] += b_ ? b_[k] : 0.0f;
    ghp[k] += b_ ? b_[3 * H + k] : 0.0f;
  }
  // z and r gates; with linear_before_reset the reset gate scales R_h·h + b_Rh.
  for (int64_t k = 0; k < 2 * H; ++k) gxp[k] = sigmoid(gxp[k] + ghp[k]);
  if (l_.lbr) update_linear_before_reset(h, gxp, ghp);
  else update_default(h, gxp, ghp);
  std::memcpy(a + p_.y + n * H, h, static_cast<size_t>(H) * sizeof(float));
  std::memcpy(a + p_.yh + n * H, h, static_cast<size_t>(H) * sizeof(float));
}

void GruKernel::update_default(float* h, float* gxp, float* ghp) const {
  const int64_t H = l_.hidden;
  // R_h·(r ⊙ h): use the z/r area of gh as scratch for r ⊙ h.
  for (int64_t k = 0; k < H; ++k) ghp[k] = gxp[H + k] * h[k];
  matvec(r_ + 2 * H * H, H, H, ghp, ghp + H);
  for (int64_t k = 0; k < H; ++k) ghp[2 * H + k] = ghp[H + k] + (b_ ? b_[5 * H + k] : 0.0f);
  for (int64_t k = 0; k < H; ++k) {
    float nn = std::tanh(gxp[2 * H + k] + ghp[2 * H + k]);
    float z = gxp[k];
    // Computes h = (1-z)·n + z·h, so z near 1 keeps the old state.
    h[k] = (1.0f - z) * nn + z * h[k];
  }
}

void GruKernel::update_linear_before_reset(float* h, const float* gxp, const float* ghp) const {
  const int64_t H = l_.hidden;
  for (int64_t k = 0; k < H; ++k) {
    float nn = std::tanh(gxp[2 * H + k] + gxp[H + k] * ghp[2 * H + k]);
    float z = gxp[k];
    h[k] = (1.0f - z) * nn + z * h[k];
  }
}

}  // namespace enhancer::nn

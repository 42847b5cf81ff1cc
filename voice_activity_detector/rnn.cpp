/*
 * Runs the detector's network directly over a block of signed-byte weights. Dense and GRU layers
 * sum raw int8 weights times their inputs, then scale once by 1/256 before the activation. The
 * activations use a 201-entry tanh table with a linear correction. The model constructor points
 * each layer at its slice of the block. compute_voice chains the input layer, the voice GRU and
 * the voice output to turn 42 features into a probability while updating the caller's GRU state.
 */
#include "voice_activity_detector/rnn.hpp"

#include <cmath>

#include "base/panic.hpp"

extern "C" const std::int8_t jorv_vad_weights[];

namespace vad {
namespace {

// A stored weight of 128 therefore acts as 0.5.
constexpr float kWeightScale = 1.0f / 256.0f;

std::array<float, 201> build_tanh_table() {
  std::array<float, 201> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double v = std::tanh(0.04 * static_cast<double>(i));
    // Entries are rounded to six decimals before being narrowed to float.
    t[i] = static_cast<float>(std::round(v * 1e6) / 1e6);
  }
  // The model was trained with these three entries as published.
  t[70] = 0.992631f;
  t[170] = 0.999997f;
  t[190] = 1.0f;
  return t;
}

// Table tanh of a finite |x| < 8 (steps 2 and 3 of the table tanh).
inline float tansig_core(float x) {
  const auto& table = tanh_table();
  const float a = std::fabs(x);
  // i is the nearest grid point to |x| on a 0.04 grid. Because |x| < 8, i is at most 200. For
  // example, 7.99 gives floor(200.25) = 200.
  const auto i = static_cast<int>(std::floor(25.0f * a + 0.5f));
  const float d = a - 0.04f * static_cast<float>(i);
  const float y = table[static_cast<std::size_t>(i)];
  // This refines the table value by the residual d using tanh' = 1 - y^2, with the factor (1 - d
  // y) as a second-order term.
  const float r = y + (1.0f - d * y) * (d * (1.0f - y * y));
  // Using signbit keeps tanh odd, including for -0.
  return std::signbit(x) ? -r : r;
}

void check_gru(const GruLayer& layer) {
  if (layer.neurons > kMaxNeurons) base::panic("GRU layer wider than 128 neurons");
}

}  // namespace

std::span<const std::int8_t> weight_block() { return {jorv_vad_weights, kWeightBlockSize}; }

const std::array<float, 201>& tanh_table() {
  static const std::array<float, 201> table = build_tanh_table();
  return table;
}

float tansig(float x) {
  // The negated comparisons send NaN to 1, and sigmoid likewise returns 1 for NaN.
  if (!(x < 8.0f)) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;
  return tansig_core(x);
}

float sigmoid(float x) {
  const float u = 0.5f * x;
  if (!(u < 8.0f)) return 1.0f;
  if (!(u > -8.0f)) return 0.0f;
  // Uses sigmoid(x) = 0.5 + 0.5 tanh(x/2).
  return 0.5f + 0.5f * tansig_core(u);
}

float relu(float x) { return x > 0.0f ? x : 0.0f; }

float activate(Activation activation, float x) {
  switch (activation) {
    case Activation::Tanh:
      return tansig(x);
    case Activation::Sigmoid:
      return sigmoid(x);
    case Activation::Relu:
      return relu(x);
  }
  // Covers enum values outside the three named ones.
  return relu(x);
}

void DenseLayer::compute(const float* input, float* output) const {
  const std::size_t n = neurons;
  for (std::size_t i = 0; i < n; ++i) output[i] = static_cast<float>(bias[i]);
  for (std::size_t j = 0; j < inputs; ++j) {
    const float v = input[j];
    // Weights are stored input-major: row j holds the n weights from input j to each neuron.
    const std::int8_t* w = input_weights + j * n;
    for (std::size_t i = 0; i < n; ++i) output[i] += v * static_cast<float>(w[i]);
  }
  for (std::size_t i = 0; i < n; ++i) output[i] = activate(activation, output[i] * kWeightScale);
}

void GruLayer::compute(float* state, const float* input) const {
  const std::size_t n = neurons;
  const std::size_t stride = 3 * n;
  // Gate sums: update (0..n-1), reset (n..2n-1), candidate (2n..3n-1).
  float sum[3 * kMaxNeurons];
  float z[kMaxNeurons];
  float r[kMaxNeurons];
  float rs[kMaxNeurons];
  // Biases and weight rows use a stride of 3n, in gate order update, reset, candidate.
  for (std::size_t g = 0; g < stride; ++g) sum[g] = static_cast<float>(bias[g]);
  for (std::size_t j = 0; j < inputs; ++j) {
    const float v = input[j];
    const std::int8_t* w = input_weights + j * stride;
    for (std::size_t g = 0; g < stride; ++g) sum[g] += v * static_cast<float>(w[g]);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const float s = state[j];
    const std::int8_t* u = recurrent_weights + j * stride;
    // Only the update and reset gates take the plain old state here. The candidate's recurrent
    // term is added afterwards from r * state.
    for (std::size_t g = 0; g < 2 * n; ++g) sum[g] += s * static_cast<float>(u[g]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = sigmoid(sum[i] * kWeightScale);
    r[i] = sigmoid(sum[n + i] * kWeightScale);
    rs[i] = state[i] * r[i];
  }
  float* cand = sum + 2 * n;
  for (std::size_t j = 0; j < n; ++j) {
    const float s = rs[j];
    const std::int8_t* u = recurrent_weights + j * stride + 2 * n;
    for (std::size_t i = 0; i < n; ++i) cand[i] += s * static_cast<float>(u[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float c = activate(activation, cand[i] * kWeightScale);
    // The new state is z * old + (1 - z) * candidate, so z near 1 keeps the old value.
    state[i] = z[i] * state[i] + (1.0f - z[i]) * c;
  }
}

DetectorModel::DetectorModel() {
  const std::int8_t* w = jorv_vad_weights;
  // Offsets follow from the layer sizes. Here, 24 biases and then 42*24 = 1008 weights end at
  // 1032. The voice GRU has 72 biases (ending at 1104) and two 24x72 matrices (ending at 2832 and
  // 4560). The block ends at 87478 + 1 + 24 = 87503.
  input_dense = DenseLayer{w + 0, w + 24, 42, 24, Activation::Tanh};
  voice_gru = GruLayer{w + 1032, w + 1104, w + 2832, 24, 24, Activation::Relu};
  noise_gru = GruLayer{w + 4560, w + 4704, w + 17664, 90, 48, Activation::Relu};
  denoise_gru = GruLayer{w + 24576, w + 24864, w + 57696, 114, 96, Activation::Relu};
  denoise_output = DenseLayer{w + 85344, w + 85366, 96, 22, Activation::Sigmoid};
  voice_output = DenseLayer{w + 87478, w + 87479, 24, 1, Activation::Sigmoid};
  // GruLayer::compute uses fixed stack arrays of 128 neurons, so any wider layer is refused.
  check_gru(voice_gru);
  check_gru(noise_gru);
  check_gru(denoise_gru);
}

float DetectorModel::compute_voice(const float* features, std::array<float, kVoiceGru>& state) const {
  float dense_out[kInputDense];
  input_dense.compute(features, dense_out);
  voice_gru.compute(state.data(), dense_out);
  float p = 0.0f;
  // The output layer reads the GRU state just updated.
  voice_output.compute(state.data(), &p);
  return p;
}

}  // namespace vad

// The detector network: layers over the static int8 weight block, table activations and the
// voice-activity path (input layer -> voice GRU -> voice output).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "voice_activity_detector/lib.hpp"

namespace vad {

enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

inline constexpr std::size_t kWeightBlockSize = 87503;
inline constexpr std::size_t kMaxNeurons = 128;
inline constexpr std::size_t kInputDense = 24;
inline constexpr std::size_t kVoiceGru = 24;

// The embedded weight block (87,503 signed bytes).
std::span<const std::int8_t> weight_block();

// The 201-entry tanh table (T[i] ~ tanh(0.04 i), six decimals, with the model's three exceptions).
const std::array<float, 201>& tanh_table();

// Table activations.
float tansig(float x);
float sigmoid(float x);
float relu(float x);
float activate(Activation activation, float x);

struct DenseLayer {
  const std::int8_t* bias = nullptr;
  const std::int8_t* input_weights = nullptr;
  std::size_t inputs = 0;
  std::size_t neurons = 0;
  Activation activation = Activation::Tanh;

  // input: `inputs` values; output: `neurons` values.
  void compute(const float* input, float* output) const;
};

struct GruLayer {
  const std::int8_t* bias = nullptr;
  const std::int8_t* input_weights = nullptr;
  const std::int8_t* recurrent_weights = nullptr;
  std::size_t inputs = 0;
  std::size_t neurons = 0;
  Activation activation = Activation::Relu;

  // Replaces `state` (`neurons` values) by the new state for `input` (`inputs` values).
  void compute(float* state, const float* input) const;
};

// The six layers of the model, described over the shared weight block (nothing is copied).
struct DetectorModel {
  DenseLayer input_dense;
  GruLayer voice_gru;
  GruLayer noise_gru;
  GruLayer denoise_gru;
  DenseLayer denoise_output;
  DenseLayer voice_output;

  DetectorModel();

  // Voice-activity path: updates the voice GRU state and returns the speech probability.
  float compute_voice(const float* features, std::array<float, kVoiceGru>& state) const;
};

}  // namespace vad

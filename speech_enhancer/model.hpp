// DfModel: the DeepFilterNet3 speech enhancer, run hop by hop on 48 kHz audio.
//
// A model is created once from an archive (its three networks compiled into shared read-only plans) and
// copied for each stream: a copy shares the plans and owns everything that changes per hop (network run
// states, channel states, spectrum rings, counters and the attenuation setting).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "speech_enhancer/archive.hpp"
#include "speech_enhancer/features.hpp"
#include "speech_enhancer/nn/engine.hpp"

namespace enhancer {

enum class ReduceMask : int32_t { None = 0, Max = 1, Mean = 2 };
const char* reduce_mask_name(ReduceMask m);

struct DfRunParams {
  size_t n_ch = 1;
  float post_filter_strength = 0.02f;
  float attenuation_limit_db = 100.0f;
  float min_lsnr_db = -10.0f;
  float max_lsnr_erb_db = 30.0f;
  float max_lsnr_df_db = 20.0f;
  ReduceMask reduce_mask = ReduceMask::Mean;
  bool use_post_filter = false;
};

class DfModel {
 public:
  template <class T>
  using Result = base::Result<T, std::string>;

  static Result<DfModel> create(DfArchive archive, const DfRunParams& params);

  // Replaces the share of unprocessed signal in the output: |limit| >= 100 dB none, < 0.01 dB all.
  void set_attenuation_limit(float limit_db);
  // Returns the stream to its state right after creation (networks, plans and settings stay).
  Result<base::Unit> reset();
  // Enhances one hop: `input` and `output` hold n_ch rows of hop_size samples. Returns the local SNR
  // estimate in dB.
  Result<float> process_frame(std::span<const float> input, std::span<float> output);

  size_t hop_size() const { return hop_size_; }
  size_t fft_size() const { return fft_size_; }
  size_t sr() const { return sr_; }
  size_t n_bins() const { return n_bins_; }
  size_t nb_erb() const { return nb_erb_; }
  size_t nb_df() const { return nb_df_; }
  size_t df_order() const { return df_order_; }
  size_t lookahead() const { return lookahead_; }
  float norm_alpha() const { return norm_alpha_; }
  std::optional<float> attenuation_mix() const { return attenuation_mix_; }
  uint32_t silent_hops() const { return silent_hops_; }
  const std::vector<std::vector<float>>& enhanced_ring() const { return enhanced_ring_; }
  const std::vector<std::vector<float>>& noisy_ring() const { return noisy_ring_; }
  // The network run states (encoder, ERB decoder, deep-filter decoder).
  const nn::RunState& run_state(size_t k) const { return k == 0 ? enc_ : k == 1 ? erb_dec_ : df_dec_; }

 private:
  DfModel(nn::RunState enc, nn::RunState erb, nn::RunState df) : enc_(std::move(enc)), erb_dec_(std::move(erb)), df_dec_(std::move(df)) {}
  void init_buffers();
  void apply_limit(float limit_db, bool creating);
  struct Decision {
    float lsnr = 0;
    const float* mask = nullptr;
    size_t mask_rows = 0;
    const float* coefs = nullptr;
    bool stage1 = false;
  };
  Result<Decision> run_networks();
  void apply_df_coefficients(const float* coefs);

  nn::RunState enc_, erb_dec_, df_dec_;
  std::vector<float> spec_, feat_erb_, feat_spec_, feat_spec_planes_, zero_mask_, clean_input_;
  std::vector<DfChannelState> channel_states_;
  std::vector<std::vector<float>> enhanced_ring_, noisy_ring_;
  std::optional<float> attenuation_mix_;
  size_t sr_ = 0, fft_size_ = 0, hop_size_ = 0, nb_erb_ = 0, min_nb_erb_freqs_ = 0, nb_df_ = 0, df_order_ = 0;
  size_t conv_lookahead_ = 0, df_lookahead_ = 0, lookahead_ = 0, n_bins_ = 0, n_ch_ = 1;
  float norm_alpha_ = 0;
  bool use_post_filter_ = false;
  float post_filter_strength_ = 0, min_lsnr_db_ = 0, max_lsnr_erb_db_ = 0, max_lsnr_df_db_ = 0;
  ReduceMask reduce_mask_ = ReduceMask::None;
  uint32_t silent_hops_ = 0;
};

}  // namespace enhancer

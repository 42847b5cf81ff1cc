// The enhancer's short-time spectrum: per-channel analysis and synthesis (windowed 960-point real
// transforms with overlap-add), the ERB band layout, the two normalised network features and the
// frequency-domain gains applied to the spectrum.
//
// Spectra are arrays of complex values stored as (real, imaginary) float pairs.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/pffft.hpp"

namespace enhancer {

// A forward/inverse pair of unscaled real transforms of one length, shared read-only between states (and
// threads). The length must be one base::pffft::supported_size takes for a real transform.
class RealFft {
 public:
  static std::shared_ptr<const RealFft> get(size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  size_t size() const { return n_; }
  // n real samples -> n/2 + 1 complex bins. `in` and `scratch` (2n floats, the caller's own) are aligned
  // as base::pffft::AlignedFloats are.
  void forward(const float* in, float* out_bins, float* scratch) const;
  // n/2 + 1 complex bins -> n real samples. Imaginary parts of bin 0 and n/2 count as 0. `out` and
  // `scratch` (2n floats) are aligned.
  void inverse(const float* bins, float* out, float* scratch) const;

 private:
  explicit RealFft(size_t n);
  size_t n_;
  PFFFT_Setup* setup_ = nullptr;
};

std::vector<size_t> erb_band_widths(size_t sr, size_t fft_size, size_t nb_erb, size_t min_nb_erb_freqs);
float norm_alpha_from_tau(size_t sr, size_t hop_size, float tau);

class DfChannelState {
 public:
  DfChannelState(size_t sr, size_t fft_size, size_t hop_size, size_t nb_erb, size_t min_nb_erb_freqs);

  void init_erb_norm();
  void init_spec_norm(size_t nb_df);
  // Zeroes the overlap memories and buffers and restores the initial normalisation states.
  void reset(size_t nb_df);

  // One hop of `hop_size` samples in, `n_bins` complex bins out.
  void analysis(std::span<const float> input, std::span<float> spectrum);
  // `n_bins` complex bins in, `hop_size` samples out.
  void synthesis(std::span<float> spectrum, std::span<float> output);

  size_t n_bins() const { return n_bins_; }
  size_t hop_size() const { return hop_size_; }
  const std::vector<size_t>& erb_widths() const { return erb_widths_; }
  std::vector<float>& erb_norm_state() { return erb_norm_state_; }
  std::vector<float>& spec_norm_state() { return spec_norm_state_; }
  const std::vector<float>& window() const { return window_; }

 private:
  size_t sr_, fft_size_, hop_size_, n_bins_;
  std::shared_ptr<const RealFft> fft_;
  std::vector<float> window_;
  float spec_scale_;
  std::vector<size_t> erb_widths_;
  std::vector<float> analysis_overlap_, synthesis_overlap_;
  // The transform's input and output, and its scratch space.
  base::pffft::AlignedFloats analysis_buf_, synthesis_buf_, fft_scratch_;
  std::vector<float> erb_norm_state_, spec_norm_state_;
};

// nb_erb normalised ERB band energies of one spectrum; updates the state's running mean.
void erb_features(DfChannelState& state, std::span<const float> spectrum, std::span<float> out, float alpha);
// nb_df normalised complex bins (pairs) from the lowest bins of one spectrum; updates the running mean.
void complex_features(DfChannelState& state, std::span<const float> spectrum, std::span<float> out, float alpha);
// Multiplies every bin by the gain of its ERB band.
void apply_band_gains(std::span<float> spectrum, std::span<const float> gains, const std::vector<size_t>& erb_widths);
// Attenuates enhanced bins further where they are much weaker than the noisy ones.
void apply_post_filter(std::span<const float> noisy, std::span<float> enhanced, float beta);

}  // namespace enhancer

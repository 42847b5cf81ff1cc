// RnnVad: the recurrent-network voice activity detector. One 10 ms frame of 480 mono samples at
// 48000 Hz (16-bit scale) in, a speech probability in 0..1 out.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "voice_activity_detector/fft.hpp"
#include "voice_activity_detector/lib.hpp"
#include "voice_activity_detector/pitch.hpp"
#include "voice_activity_detector/rnn.hpp"

namespace vad {

// Band energies of a 481-bin spectrum (triangular bands), and the band correlation of two spectra.
std::array<float, kBands> band_energy(const Complex* spectrum);
std::array<float, kBands> band_correlation(const Complex* x, const Complex* p);

class RnnVad {
 public:
  RnnVad();
  RnnVad(const RnnVad&) = delete;
  RnnVad& operator=(const RnnVad&) = delete;

  static std::unique_ptr<RnnVad> create() { return std::make_unique<RnnVad>(); }

  // Processes one frame (its first 480 samples; a shorter frame replaces only as many of the newest
  // history samples) and returns the speech probability, 0 for a frame judged silent. Non-finite
  // samples count as 0 so that they cannot poison the filter state.
  float process_frame(std::span<const float> frame);

  // Inspection, for tests.
  const std::array<float, kVoiceGru>& network_state() const { return network_state_; }
  const std::array<std::array<float, kBands>, kCepsMemory>& cepstral_memory() const { return ceps_; }
  std::size_t slot_index() const { return slot_; }
  const PitchAnalysis& pitch() const { return pitch_; }
  const std::array<float, kFeatures>& last_features() const { return features_; }

 private:
  // The scaled spectrum of the kWindowSize history samples from `start`, through the analysis window.
  void analysis_spectrum(const float* start, std::array<Complex, kFreqSize>& spectrum);

  const DetectorTables& tables_;
  std::array<float, kHistorySize> history_{};
  float mem0_ = 0.0f;
  float mem1_ = 0.0f;
  RealTransform transform_;
  PitchAnalysis pitch_;
  std::array<std::array<float, kBands>, kCepsMemory> ceps_{};
  std::size_t slot_ = 0;
  std::array<float, kVoiceGru> network_state_{};
  DetectorModel model_;
  // Per-frame scratch.
  std::array<float, kWindowSize> windowed_{};
  std::array<Complex, kFreqSize> x_spec_{};
  std::array<Complex, kFreqSize> p_spec_{};
  std::array<float, kFeatures> features_{};
};

}  // namespace vad

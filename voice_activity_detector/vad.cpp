/*
 * Turns each 480-sample frame into 42 features and a speech probability. The frame is high-pass
 * filtered into a 1728-sample history, and the newest 960 samples are windowed and transformed.
 * Band energies, pitch correlation, cepstra and spectral variability then fill features_ for the
 * network. The history, filter memory, pitch state, eight-slot cepstral ring and GRU state persist
 * between calls. A silent frame returns before the ring, slot and GRU state change.
 */
#include "voice_activity_detector/vad.hpp"

#include <cmath>
#include <cstring>

#include "voice_activity_detector/util.hpp"

namespace vad {

namespace {

// This normalises transform outputs by the window length.
constexpr float kSpectrumScale = 0.0010416667f;  // 1/960

template <class Term>
std::array<float, kBands> accumulate_bands(Term term) {
  std::array<float, kBands> sum{};
  for (std::size_t i = 0; i + 1 < kBands; ++i) {
    // Bands are triangular: each bin is split linearly between the bands at its two edges. For
    // example, band 8 spans bins 32 to 39, and bin 36 gives half its energy to band 8 and half to
    // band 9. Bins from 400 upward are never read.
    const int size = 4 * (kBandEdges[i + 1] - kBandEdges[i]);
    const int start = 4 * kBandEdges[i];
    for (int j = 0; j < size; ++j) {
      const float frac = static_cast<float>(j) / static_cast<float>(size);
      const float t = term(static_cast<std::size_t>(start) + static_cast<std::size_t>(j));
      sum[i] += (1.0f - frac) * t;
      sum[i + 1] += frac * t;
    }
  }
  // The outer bands receive only one half-triangle, so they are doubled.
  sum[0] *= 2.0f;
  sum[kBands - 1] *= 2.0f;
  return sum;
}

}  // namespace

std::array<float, kBands> band_energy(const Complex* spectrum) {
  return accumulate_bands([spectrum](std::size_t k) {
    return spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
  });
}

std::array<float, kBands> band_correlation(const Complex* x, const Complex* p) {
  return accumulate_bands([x, p](std::size_t k) { return x[k].re * p[k].re + x[k].im * p[k].im; });
}

RnnVad::RnnVad() : tables_(DetectorTables::get()) {}

void RnnVad::analysis_spectrum(const float* start, std::array<Complex, kFreqSize>& spectrum) {
  for (std::size_t i = 0; i < kWindowSize; ++i) windowed_[i] = start[i] * tables_.window[i];
  transform_.forward(windowed_, spectrum);
  for (auto& c : spectrum) {
    c.re *= kSpectrumScale;
    c.im *= kSpectrumScale;
  }
}

float RnnVad::process_frame(std::span<const float> frame) {
  const std::size_t n = std::min(frame.size(), kFrameSize);

  // 1-2. High-pass filter into the end of the history.
  std::memmove(history_.data(), history_.data() + kFrameSize, (kHistorySize - kFrameSize) * sizeof(float));
  float* out = history_.data() + (kHistorySize - kFrameSize);
  {
    constexpr double a1 = static_cast<double>(1.99599f);
    constexpr double a2 = static_cast<double>(0.996f);
    double m0 = mem0_, m1 = mem1_;
    for (std::size_t i = 0; i < n; ++i) {
      // This filter has numerator 1 - 2z^-1 + z^-2, a double zero at DC, and its memories are
      // rounded to float at each step.
      const double x = std::isfinite(frame[i]) ? static_cast<double>(frame[i]) : 0.0;
      const double y = x + m0;
      m0 = static_cast<float>(m1 + (a1 * y - 2.0 * x));
      m1 = static_cast<float>(x - a2 * y);
      out[i] = static_cast<float>(y);
    }
    mem0_ = static_cast<float>(m0);
    mem1_ = static_cast<float>(m1);
    // Samples far outside the 16-bit range can overflow the filter memory; restart it rather than let an
    // infinity turn every later output into NaN.
    if (!std::isfinite(mem0_) || !std::isfinite(mem1_)) mem0_ = mem1_ = 0.0f;
  }

  // 3-4. Analysis spectrum and band energies.
  analysis_spectrum(history_.data() + (kHistorySize - kWindowSize), x_spec_);
  const auto ex = band_energy(x_spec_.data());

  // 5. Pitch (advances the pitch state also on frames judged silent below).
  const std::size_t period = pitch_.estimate(history_);

  // 6. Pitch spectrum, one period back.
  analysis_spectrum(history_.data() + (kHistorySize - kWindowSize - period), p_spec_);
  const auto ep = band_energy(p_spec_.data());
  auto exp = band_correlation(x_spec_.data(), p_spec_.data());
  // This normalises the correlation per band. The 0.001 guards bands with no energy.
  for (std::size_t i = 0; i < kBands; ++i) exp[i] = exp[i] / std::sqrt(0.001f + ex[i] * ep[i]);

  // 7. Pitch features.
  const auto pitch_dct = tables_.dct(exp.data());
  for (std::size_t i = 0; i < 6; ++i) features_[34 + i] = pitch_dct[i];
  features_[34] -= 1.3f;
  features_[35] -= 0.9f;
  // A period of 300 maps to 0, and 60 maps to -2.4.
  features_[40] = static_cast<float>(static_cast<int>(period) - 300) * 0.01f;

  // 8. Log spectrum and total energy.
  std::array<float, kBands> ly{};
  float log_max = -2.0f;
  float follow = -2.0f;
  float energy = 0.0f;
  for (std::size_t i = 0; i < kBands; ++i) {
    float v = std::log10(ex[i] + 0.01f);
    // Each band's log energy is floored at 7 below the running maximum and 1.5 below the previous
    // band.
    v = max_nan(v, max_nan(log_max - 7.0f, follow - 1.5f));
    log_max = max_nan(log_max, v);
    follow = v;
    ly[i] = v;
    energy += ex[i];
  }

  // 9. Silence test (a NaN energy is not silent).
  if (energy < 0.04f) return 0.0f;

  // 10. Cepstrum and its memory.
  auto cep = tables_.dct(ly.data());
  cep[0] -= 12.0f;
  cep[1] -= 4.0f;
  ceps_[slot_] = cep;
  const auto& c0 = ceps_[slot_];
  // Adding kCepsMemory before subtracting avoids unsigned wrap-around. c1 and c2 are the previous
  // two non-silent frames.
  const auto& c1 = ceps_[(slot_ + kCepsMemory - 1) % kCepsMemory];
  const auto& c2 = ceps_[(slot_ + kCepsMemory - 2) % kCepsMemory];
  for (std::size_t i = 0; i < 6; ++i) {
    // Features 0 to 5 sum three frames, 22 to 27 take the two-frame difference, and 28 to 33 take
    // the second difference. Features 6 to 21 are the current cepstrum.
    features_[i] = c0[i] + c1[i] + c2[i];
    features_[22 + i] = c0[i] - c2[i];
    features_[28 + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }
  for (std::size_t i = 6; i < kBands; ++i) features_[i] = c0[i];
  slot_ += 1;
  if (slot_ == kCepsMemory) slot_ = 0;

  // 11. Spectral variability over all eight slots.
  float variability = 0.0f;
  for (std::size_t i = 0; i < kCepsMemory; ++i) {
    // Slots not yet filled are still zero and take part in the distances.
    float min_dist = 1e15f;
    for (std::size_t j = 0; j < kCepsMemory; ++j) {
      if (j == i) continue;
      float dist = 0.0f;
      for (std::size_t k = 0; k < kBands; ++k) {
        const float t = ceps_[i][k] - ceps_[j][k];
        dist += t * t;
      }
      if (dist < min_dist) min_dist = dist;
    }
    variability += min_dist;
  }
  // This averages each slot's nearest-neighbour distance over the eight slots, then offsets it.
  features_[41] = variability * 0.125f - 2.1f;

  // 12. Network.
  return model_.compute_voice(features_.data(), network_state_);
}

}  // namespace vad

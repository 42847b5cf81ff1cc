#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "voice_activity_detector/fft.hpp"
#include "voice_activity_detector/lib.hpp"
#include "voice_activity_detector/pitch.hpp"
#include "voice_activity_detector/rnn.hpp"
#include "voice_activity_detector/vad.hpp"

namespace vad {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Activations, TableValuesAndEdges) {
  const auto& t = tanh_table();
  EXPECT_FLOAT_EQ(t[0], 0.0f);
  EXPECT_FLOAT_EQ(t[1], 0.039979f);
  EXPECT_FLOAT_EQ(t[70], 0.992631f);
  EXPECT_FLOAT_EQ(t[170], 0.999997f);
  EXPECT_FLOAT_EQ(t[190], 1.0f);
  EXPECT_FLOAT_EQ(t[200], 1.0f);
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_NEAR(t[i], std::tanh(0.04 * static_cast<double>(i)), 1.1e-6) << i;
  }

  EXPECT_EQ(tansig(0.0f), 0.0f);
  EXPECT_EQ(tansig(8.0f), 1.0f);
  EXPECT_EQ(tansig(-8.0f), -1.0f);
  EXPECT_EQ(tansig(kNaN), 1.0f);
  EXPECT_FLOAT_EQ(tansig(2.8f), 0.99263102f);
  // t(0.02) interpolates from T[1] with d = -0.02.
  const float y = 0.039979f, d = 0.02f - 0.04f;
  EXPECT_FLOAT_EQ(tansig(0.02f), y + (1.0f - d * y) * (d * (1.0f - y * y)));
  EXPECT_FLOAT_EQ(tansig(-0.02f), -tansig(0.02f));

  EXPECT_EQ(sigmoid(0.0f), 0.5f);
  EXPECT_EQ(sigmoid(16.0f), 1.0f);
  EXPECT_EQ(sigmoid(-16.0f), 0.0f);
  EXPECT_EQ(sigmoid(kNaN), 1.0f);
  EXPECT_EQ(relu(kNaN), 0.0f);
  EXPECT_EQ(relu(-3.0f), 0.0f);
  EXPECT_EQ(relu(2.5f), 2.5f);

  // The interpolated table stays close to the exact functions over the whole range.
  for (int step = 0; step <= 1313; ++step) {
    const float x = -9.0f + 0.0137f * static_cast<float>(step);  // -9 to 9
    EXPECT_NEAR(tansig(x), std::tanh(x), 5e-6) << x;
    EXPECT_NEAR(sigmoid(x), 1.0 / (1.0 + std::exp(-x)), 5e-6) << x;
  }
}

TEST(Network, ZeroFeaturesMatchReferenceProbabilities) {
  // Reference values of the published weights with exact activations, zero state and zero features.
  DetectorModel model;
  std::array<float, kVoiceGru> state{};
  const std::array<float, kFeatures> zeros{};
  std::vector<float> p;
  for (int i = 0; i < 10; ++i) p.push_back(model.compute_voice(zeros.data(), state));
  EXPECT_NEAR(p[0], 0.251698, 2e-5);
  EXPECT_NEAR(p[9], 0.252076, 2e-5);
  EXPECT_EQ(weight_block().size(), 87503u);
}

std::vector<std::complex<double>> naive_dft(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> s = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(k * i % n) / static_cast<double>(n);
      s += static_cast<double>(x[i]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    out[k] = s;
  }
  return out;
}

TEST(RealTransform, KnownSignalsAndNaiveDft) {
  RealTransform transform;
  std::array<Complex, kFreqSize> out{};
  struct Case {
    const char* name;
    std::vector<float> x;
  };
  std::vector<Case> cases;
  std::vector<float> impulse(kWindowSize, 0.0f), alternating(kWindowSize), constant(kWindowSize, 1.0f),
      noise(kWindowSize);
  impulse[0] = 1.0f;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t i = 0; i < kWindowSize; ++i) {
    alternating[i] = (i % 2 == 0) ? 1.0f : -1.0f;
    noise[i] = dist(rng);
  }
  cases.push_back({"impulse", impulse});
  cases.push_back({"alternating", alternating});
  cases.push_back({"constant", constant});
  cases.push_back({"noise", noise});
  for (const auto& c : cases) {
    transform.forward(c.x, out);
    const auto ref = naive_dft(c.x);
    for (std::size_t k = 0; k < kFreqSize; ++k) {
      EXPECT_NEAR(out[k].re, ref[k].real(), 2e-3) << c.name << " bin " << k;
      EXPECT_NEAR(out[k].im, ref[k].imag(), 2e-3) << c.name << " bin " << k;
    }
  }
  // (-1)^n: 960 at bin 480, 0 elsewhere.
  transform.forward(alternating, out);
  EXPECT_NEAR(out[480].re, 960.0f, 1e-3);
  EXPECT_EQ(out[480].im, 0.0f);
  for (std::size_t k = 0; k < 480; ++k) {
    EXPECT_NEAR(std::hypot(out[k].re, out[k].im), 0.0, 1e-3) << k;
  }
}

TEST(Tables, WindowAndDct) {
  const auto& t = DetectorTables::get();
  for (std::size_t i = 0; i < 480; ++i) {
    EXPECT_NEAR(t.window[i] * t.window[i] + t.window[i + 480] * t.window[i + 480], 1.0f, 1e-6) << i;
    EXPECT_EQ(t.window[i], t.window[959 - i]);
  }
  std::array<float, kBands> v{};
  v.fill(2.5f);
  const auto out = t.dct(v.data());
  EXPECT_NEAR(out[0], 2.5 * std::sqrt(22.0), 1e-5);
  for (std::size_t i = 1; i < kBands; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-5) << i;
  // Orthonormal: a unit impulse keeps unit energy.
  std::array<float, kBands> e{};
  e[5] = 1.0f;
  const auto o = t.dct(e.data());
  double energy = 0;
  for (float x : o) energy += static_cast<double>(x) * x;
  EXPECT_NEAR(energy, 1.0, 1e-5);
}

std::vector<float> impulse_train(std::size_t period, std::size_t phase) {
  std::vector<float> h(kHistorySize, 0.0f);
  for (std::size_t i = phase; i < kHistorySize; i += period) h[i] = 10000.0f;
  return h;
}

TEST(Pitch, ImpulseTrainsAndTwoTone) {
  for (std::size_t period : {100u, 200u, 237u, 400u, 700u}) {
    PitchAnalysis pitch;
    std::size_t t = 0;
    // A few frames so the continuity terms see their own history, as in a stream.
    for (std::size_t phase = 0; phase < 3; ++phase) t = pitch.estimate(impulse_train(period, 17 + phase * 480 % period));
    // The search runs at half the rate: even periods come out exactly, an odd one can land one decimated
    // step (2 samples) off.
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(period), period % 2 == 0 ? 0.0 : 2.0) << "period " << period;
  }
  // 200 Hz + 300 Hz: the common fundamental is 100 Hz, 480 samples.
  std::vector<float> h(kHistorySize);
  for (std::size_t i = 0; i < kHistorySize; ++i) {
    const double s = static_cast<double>(i) / 48000.0;
    h[i] = static_cast<float>(8000.0 * std::sin(2 * std::numbers::pi * 200 * s) +
                              8000.0 * std::sin(2 * std::numbers::pi * 300 * s + 0.3));
  }
  PitchAnalysis pitch;
  EXPECT_NEAR(static_cast<double>(pitch.estimate(h)), 480.0, 2.0);

  // Zeros: no positive correlation anywhere; the search falls back to 766 and a gain of 0.
  PitchAnalysis zero;
  EXPECT_EQ(zero.estimate(std::vector<float>(kHistorySize, 0.0f)), 766u);
  EXPECT_EQ(zero.last_gain(), 0.0f);
}

TEST(RnnVad, ZeroFramesAreSilentAndLeaveStateUntouched) {
  RnnVad vad;
  const std::vector<float> zeros(kFrameSize, 0.0f);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(vad.process_frame(zeros), 0.0f);
  for (float s : vad.network_state()) EXPECT_EQ(s, 0.0f);
  for (const auto& slot : vad.cepstral_memory())
    for (float c : slot) EXPECT_EQ(c, 0.0f);
  EXPECT_EQ(vad.slot_index(), 0u);
}

std::vector<float> voiced_frame(std::size_t index) {
  // A harmonic-rich 150 Hz buzz with a slow amplitude change, in 16-bit scale.
  std::vector<float> f(kFrameSize);
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    const double t = static_cast<double>(index * kFrameSize + i) / 48000.0;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * std::numbers::pi * 150.0 * h * t) / h;
    f[i] = static_cast<float>(6000.0 * v * (1.0 + 0.3 * std::sin(2 * std::numbers::pi * 3 * t)));
  }
  return f;
}

TEST(RnnVad, FeaturesAndProbabilityStayInRange) {
  RnnVad vad;
  for (std::size_t i = 0; i < 50; ++i) {
    const float p = vad.process_frame(voiced_frame(i));
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    for (float f : vad.last_features()) EXPECT_TRUE(std::isfinite(f));
  }
  // Feature 40 follows the period: 0.01 (T - 300).
  EXPECT_FLOAT_EQ(vad.last_features()[40], (static_cast<float>(vad.pitch().last_period()) - 300.0f) * 0.01f);
  // The first non-silent frame saw zero c1, c2; eight frames later the slot index has wrapped.
  EXPECT_EQ(vad.slot_index(), 50u % 8u);
}

TEST(RnnVad, NonFiniteSamplesDoNotPoisonTheState) {
  RnnVad clean, dirty;
  std::vector<float> bad(kFrameSize, 0.0f);
  bad[3] = kNaN;
  bad[100] = std::numeric_limits<float>::infinity();
  bad[200] = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(dirty.process_frame(bad), 0.0f);
  EXPECT_EQ(clean.process_frame(std::vector<float>(kFrameSize, 0.0f)), 0.0f);
  for (std::size_t i = 0; i < 30; ++i) {
    const auto f = voiced_frame(i);
    const float a = clean.process_frame(f);
    const float b = dirty.process_frame(f);
    ASSERT_TRUE(std::isfinite(b)) << i;
    EXPECT_EQ(a, b) << i;
  }
}

TEST(RnnVad, HugeFiniteSamplesDoNotPoisonTheState) {
  // Samples near the float limit overflow the high-pass filter's memory; the detector must come back
  // once they have passed (the filter's slow decay takes a few hundred milliseconds).
  RnnVad vad;
  std::vector<float> huge(kFrameSize, 3.4e38f);
  for (int i = 0; i < 3; ++i) vad.process_frame(huge);
  for (std::size_t i = 0; i < 200; ++i) {
    const float p = vad.process_frame(voiced_frame(i));
    ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << i;
  }
  for (float f : vad.last_features()) EXPECT_TRUE(std::isfinite(f));
  for (float s : vad.network_state()) EXPECT_TRUE(std::isfinite(s));
}

TEST(RnnVad, ShortFrameReplacesOnlyItsSamples) {
  RnnVad a, b;
  const auto f0 = voiced_frame(0);
  a.process_frame(f0);
  b.process_frame(f0);
  auto f1 = voiced_frame(1);
  // A longer slice contributes its first 480 samples only.
  std::vector<float> longer = f1;
  longer.resize(700, 12345.0f);
  EXPECT_EQ(a.process_frame(f1), b.process_frame(longer));
  // A short frame of 0 samples keeps the previous values and still advances the state.
  const float p = a.process_frame(std::span<const float>());
  EXPECT_TRUE(std::isfinite(p));
}

}  // namespace
}  // namespace vad

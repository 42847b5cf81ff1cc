#include "speech_enhancer/features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <random>

namespace enhancer {
namespace {

TEST(Features, ErbBandWidthsOfTheEmbeddedConfiguration) {
  std::vector<size_t> want(13, 2);
  for (size_t w : {5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67}) want.push_back(w);
  auto widths = erb_band_widths(48000, 960, 32, 2);
  EXPECT_EQ(widths, want);
  EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), size_t{0}), 481u);
}

TEST(Features, NormAlphaFromTau) {
  EXPECT_FLOAT_EQ(norm_alpha_from_tau(48000, 480, 1.0f), 0.99f);
  // 0.9999 rounds to 1.000 at three decimals and is refined until it is below 1.
  EXPECT_FLOAT_EQ(norm_alpha_from_tau(48000, 480, 100.0f), 0.9999f);
  // A tau so large (or negative) that the factor is 1 in single precision still ends, below 1.
  for (float tau : {1e9f, -1.0f, NAN}) {
    float a = norm_alpha_from_tau(48000, 480, tau);
    EXPECT_LT(a, 1.0f) << tau;
  }
}

TEST(Features, WindowIsPowerComplementary) {
  DfChannelState s(48000, 960, 480, 32, 2);
  const auto& w = s.window();
  for (size_t n = 0; n < 480; ++n) EXPECT_NEAR(w[n] * w[n] + w[n + 480] * w[n + 480], 1.0f, 1e-6f);
}

TEST(Features, AnalysisThenSynthesisReturnsTheInputOneHopLate) {
  DfChannelState s(48000, 960, 480, 32, 2);
  std::vector<float> in(480 * 6), out(in.size()), spec(481 * 2);
  for (size_t n = 0; n < in.size(); ++n) in[n] = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f * n / 48000.0f);
  for (size_t h = 0; h < 6; ++h) {
    s.analysis(std::span<const float>(in.data() + h * 480, 480), spec);
    if (h == 2) spec[1] = 0.25f;  // a non-zero imaginary part of bin 0 counts as zero
    s.synthesis(spec, std::span<float>(out.data() + h * 480, 480));
  }
  for (size_t n = 0; n < 480; ++n) ASSERT_NEAR(out[n], 0.0f, 1e-6f);
  for (size_t n = 480; n < in.size(); ++n) ASSERT_NEAR(out[n], in[n - 480], 2e-6f) << n;
}

// The real transform pair against a DFT in double precision, at the model's length and at other lengths the
// transform runs (whose factors 2, 3 and 5 take different radix passes): the forward bins, with the Nyquist
// bin and both zero imaginary parts where they belong, and the inverse back to n times the input.
TEST(Features, RealTransformPairAgainstADft) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (size_t n : {960u, 32u, 1920u, 800u, 1152u}) {
    auto fft = RealFft::get(n);
    base::pffft::AlignedFloats x(n), back(n), scratch(2 * n);
    for (auto& v : x) v = dist(rng);
    std::vector<float> bins(n + 2, -7.0f);
    fft->forward(x.data(), bins.data(), scratch.data());
    double peak = 0.0;
    for (size_t k = 0; k <= n / 2; ++k) {
      std::complex<double> want;
      for (size_t i = 0; i < n; ++i)
        want += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * M_PI * static_cast<double>(k * i % n) / n);
      ASSERT_NEAR(bins[2 * k], want.real(), 1e-4 * n) << n << " bin " << k;
      ASSERT_NEAR(bins[2 * k + 1], want.imag(), 1e-4 * n) << n << " bin " << k;
      peak = std::max(peak, std::abs(want));
    }
    EXPECT_GT(peak, 1.0) << n;
    EXPECT_EQ(bins[1], 0.0f) << n;
    EXPECT_EQ(bins[n + 1], 0.0f) << n;
    fft->inverse(bins.data(), back.data(), scratch.data());
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], static_cast<float>(n) * x[i], 1e-4 * n) << n << " sample " << i;
  }
  // Instances of one length are shared.
  EXPECT_EQ(RealFft::get(960).get(), RealFft::get(960).get());
}

TEST(Features, FeaturesOfASilentSpectrum) {
  DfChannelState s(48000, 960, 480, 32, 2);
  s.init_erb_norm();
  s.init_spec_norm(96);
  EXPECT_FLOAT_EQ(s.erb_norm_state()[0], -60.0f);
  EXPECT_FLOAT_EQ(s.erb_norm_state()[31], -90.0f);
  EXPECT_FLOAT_EQ(s.spec_norm_state()[0], 0.001f);
  EXPECT_NEAR(s.spec_norm_state()[95], 0.0001f, 1e-9f);
  std::vector<float> spec(481 * 2, 0.0f), erb(32), cplx(192);
  auto before = s.spec_norm_state();
  erb_features(s, spec, erb, 0.99f);
  complex_features(s, spec, cplx, 0.99f);
  EXPECT_NEAR(erb[0], -0.99f, 1e-5f);
  for (float v : cplx) EXPECT_EQ(v, 0.0f);
  for (size_t i = 0; i < 96; ++i) EXPECT_FLOAT_EQ(s.spec_norm_state()[i], before[i] * 0.99f);
}

TEST(Features, NormalisationStateStaysFiniteAfterAnOverflowingHop) {
  // One hop whose spectrum squares past the float range (a sample of about 3e22), then one holding
  // infinities: the running states stay finite, and an ordinary hop afterwards gives finite features.
  DfChannelState s(48000, 960, 480, 32, 2);
  s.init_erb_norm();
  s.init_spec_norm(96);
  std::vector<float> erb(32), cplx(192);
  std::vector<float> huge(481 * 2, 3e22f), infinite(481 * 2, std::numeric_limits<float>::infinity());
  std::vector<float> normal(481 * 2, 0.01f);
  for (const auto* spec : {&huge, &infinite, &normal}) {
    erb_features(s, *spec, erb, 0.99f);
    complex_features(s, *spec, cplx, 0.99f);
    for (float v : s.erb_norm_state()) ASSERT_TRUE(std::isfinite(v));
    for (float v : s.spec_norm_state()) ASSERT_TRUE(std::isfinite(v));
    for (float v : erb) ASSERT_TRUE(std::isfinite(v));
    for (float v : cplx) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(Features, BandGainsAndPostFilter) {
  std::vector<size_t> widths = {2, 3};
  std::vector<float> spec = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<float> gains = {0.5f, 2.0f};
  apply_band_gains(spec, gains, widths);
  EXPECT_EQ(spec, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 2, 2, 2, 2, 2, 2}));

  std::vector<float> noisy = {0.3f, -0.4f, 1e-3f, 2.0f, 0.0f, 0.0f};
  std::vector<float> same = noisy;
  apply_post_filter(noisy, same, 0.02f);
  for (size_t k = 0; k < noisy.size(); ++k) EXPECT_NEAR(same[k], noisy[k], 1e-6f);
  std::vector<float> zero(6, 0.0f);
  apply_post_filter(noisy, zero, 0.02f);
  for (float v : zero) EXPECT_EQ(v, 0.0f);
  std::vector<float> weak = {0.03f, -0.04f, 0, 0, 0, 0};
  apply_post_filter(noisy, weak, 0.02f);
  EXPECT_LT(std::hypot(weak[0], weak[1]), 0.05f);  // driven further down than its 0.05
}

}  // namespace
}  // namespace enhancer

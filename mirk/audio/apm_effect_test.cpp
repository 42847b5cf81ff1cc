// Tests of the audio-processing effect: the settings word, the translation into the library's
// configuration, and what each component does to audio (synthetic echo paths, speech-like signals).
#include "mirk/audio/apm_effect.hpp"

#include <gtest/gtest.h>

#include "api/audio/echo_canceller3_config.h"
#include "modules/audio_processing/include/audio_processing.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "brenn/common/log.hpp"

namespace mirk::audio {
namespace {

namespace json = brenn::common::json;

TEST(ApmSettings, FromConfigPackAndDump) {
  struct Case {
    ApmConfig config;
    std::uint64_t packed;
    const char* dump;
  };
  ApmConfig all;
  all.echo_canceller = true;
  all.high_pass_filter = true;
  all.transient_suppressor = true;
  all.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
  all.gain_controller_version = GainControllerVersion::V2;
  ApmConfig v1;
  v1.gain_controller_version = GainControllerVersion::V1;
  const Case cases[] = {
      {ApmConfig{}, 0xffff020000000000ull,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,"gain_controller_version":null,)"
       R"("high_pass_filter_enabled":false,"noise_suppression_level":null,"pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})"},
      {ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High), 0x02ff020000000000ull,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,"gain_controller_version":null,)"
       R"("high_pass_filter_enabled":false,"noise_suppression_level":"High","pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})"},
      {v1, 0xffff000000000000ull,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,"gain_controller_version":"V1",)"
       R"("high_pass_filter_enabled":false,"noise_suppression_level":null,"pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})"},
      {all, 0x03ff010001010100ull,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":true,"gain_controller_version":"V2",)"
       R"("high_pass_filter_enabled":true,"noise_suppression_level":"VeryHigh","pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":true,"voice_activity_detection_mode":null})"},
  };
  for (const auto& c : cases) {
    const auto s = ApmSettings::from_config(c.config);
    EXPECT_EQ(s.pack(), c.packed);
    EXPECT_EQ(ApmSettings::unpack(c.packed), s);
    EXPECT_EQ(json::to_string(s.dump()), c.dump);
  }
}

TEST(ApmProcessor, ErrorCodesAndFrameSize) {
  EXPECT_EQ(apm_error_from_library(0), ApmError::NoError);
  EXPECT_EQ(apm_error_from_library(-11), ApmError::StreamParameterNotSet);
  EXPECT_EQ(apm_error_from_library(-13), ApmError::BadStreamParameter);
  EXPECT_EQ(apm_error_from_library(-14), ApmError::Unspecified);
  EXPECT_EQ(apm_error_from_library(1), ApmError::Unspecified);
  EXPECT_EQ(apm_error_name(ApmError::BadDataLength), "BadDataLength");

  ApmProcessor p(ApmSettings{});
  std::vector<float> short_frame(959, 0.25f);
  EXPECT_EQ(p.process_capture(short_frame), ApmError::BadDataLength);
  EXPECT_EQ(short_frame[0], 0.25f);
  std::vector<float> frame(960, 0.25f);
  EXPECT_EQ(p.process_capture(frame), ApmError::NoError);
  EXPECT_EQ(p.process_render(frame), ApmError::NoError);

  p.set_stream_delay(4294967296ull);
  EXPECT_EQ(p.stream_delay_ms(), 0);
  p.set_stream_delay(120);
  EXPECT_EQ(p.stream_delay_ms(), 120);
}

TEST(ApmProcessor, SettingsReachTheRunningLibrary) {
  using Config = webrtc::AudioProcessing::Config;
  ApmSettings v1;
  v1.gain_controller = 0;
  ApmProcessor p(v1);
  Config c = p.library().GetConfig();
  EXPECT_TRUE(c.gain_controller1.enabled);
  EXPECT_EQ(c.gain_controller1.mode, Config::GainController1::kAdaptiveDigital);
  EXPECT_EQ(c.gain_controller1.target_level_dbfs, 16);
  EXPECT_EQ(c.gain_controller1.compression_gain_db, 3);
  EXPECT_TRUE(c.gain_controller1.enable_limiter);
  EXPECT_FALSE(c.gain_controller2.enabled);
  EXPECT_TRUE(c.pipeline.multi_channel_capture && c.pipeline.multi_channel_render);
  EXPECT_TRUE(c.high_pass_filter.apply_in_full_band);
  EXPECT_FALSE(c.echo_canceller.enabled || c.echo_canceller.mobile_mode || c.echo_canceller.enforce_high_pass_filtering);

  // V1 to V2 on the running instance: nothing of the first controller survives.
  ApmSettings all = ApmSettings::unpack(0x03ff010101010101ull);
  p.apply_config(all);
  c = p.library().GetConfig();
  EXPECT_FALSE(c.gain_controller1.enabled);
  EXPECT_TRUE(c.gain_controller2.enabled && c.gain_controller2.adaptive_digital.enabled);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.headroom_db, 5.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_gain_db, 50.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.initial_gain_db, 15.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_gain_change_db_per_second, 6.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_output_noise_level_dbfs, -50.0f);
  EXPECT_TRUE(c.echo_canceller.enabled && c.high_pass_filter.enabled && c.transient_suppression.enabled);
  EXPECT_TRUE(c.pre_amplifier.enabled && c.capture_level_adjustment.enabled);
  EXPECT_EQ(c.pre_amplifier.fixed_gain_factor, 1.0f);
  EXPECT_EQ(c.capture_level_adjustment.pre_gain_factor, 1.0f);
  EXPECT_EQ(c.capture_level_adjustment.post_gain_factor, 1.0f);
  EXPECT_TRUE(c.noise_suppression.enabled);
  EXPECT_EQ(c.noise_suppression.level, Config::NoiseSuppression::kVeryHigh);
  // The canceller the library builds for itself uses the default configuration: a default delay of 5
  // blocks, the value an echo-control factory would be given.
  EXPECT_EQ(webrtc::EchoCanceller3Config().delay.default_delay, 5u);

  p.apply_config(ApmSettings::from_config(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High)));
  c = p.library().GetConfig();
  EXPECT_EQ(c.noise_suppression.level, Config::NoiseSuppression::kHigh);
  p.apply_config(ApmSettings{});
  c = p.library().GetConfig();
  EXPECT_FALSE(c.noise_suppression.enabled || c.echo_canceller.enabled || c.high_pass_filter.enabled ||
               c.gain_controller1.enabled || c.gain_controller2.enabled || c.transient_suppression.enabled ||
               c.pre_amplifier.enabled || c.capture_level_adjustment.enabled);
}

TEST(ApmProcessor, LibraryWritesNothingToStderr) {
  // Gain controller 2 makes the library warn that its noise-cancellation network is unavailable, and
  // the echo canceller reports its creation; none of it may reach the process's stderr.
  testing::internal::CaptureStderr();
  {
    ApmProcessor p(ApmSettings::unpack(0x03ff010101010101ull));
    std::vector<float> frame(960, 0.1f);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(p.process_render(frame), ApmError::NoError);
      EXPECT_EQ(p.process_capture(frame), ApmError::NoError);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

double energy(const std::vector<float>& x, std::size_t from) {
  double e = 0;
  for (std::size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// Runs `seconds` of capture audio through an effect, 20 ms at a time; before each capture block the
// playback block of the same moment goes to the render stream. Returns the processed capture audio.
std::vector<float> run_effect(ApmEffect& effect, const std::vector<float>& capture, const std::vector<float>* playback,
                              std::uint64_t delay_ms) {
  std::vector<float> out;
  for (std::size_t pos = 0; pos + kBlockSamples <= capture.size(); pos += kBlockSamples) {
    if (playback) effect.push_playback(std::span<const float>(playback->data() + pos, kBlockSamples));
    effect.set_stream_delay(delay_ms);
    std::optional<AudioBlock> slot(AudioBlock{});
    std::copy(capture.begin() + static_cast<long>(pos), capture.begin() + static_cast<long>(pos + kBlockSamples),
              slot->samples.begin());
    effect.process(slot);
    out.insert(out.end(), slot->samples.begin(), slot->samples.end());
  }
  return out;
}

std::vector<float> noise(std::size_t n, float level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, level);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; i += 2) x[i] = x[i + 1] = dist(rng);  // same signal on both channels
  return x;
}

TEST(ApmEffect, NoiseSuppressionAttenuatesWhiteNoise) {
  const auto input = noise(48000 * 2 * 4, 0.05f, 1);
  ApmEffect off(48000, true, ApmSettings{});
  ApmEffect on(48000, true, ApmSettings::from_config(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::VeryHigh)));
  const auto out_off = run_effect(off, input, nullptr, 0);
  const auto out_on = run_effect(on, input, nullptr, 0);
  const std::size_t from = out_off.size() / 2;
  const double db = 10.0 * std::log10(energy(out_off, from) / energy(out_on, from));
  EXPECT_GE(db, 8.0) << "noise suppression gained only " << db << " dB";
}

TEST(ApmEffect, EchoCancellerRemovesDelayedPlayback) {
  // Playback: noise bursts with a speech-like on/off rhythm; capture: the playback 40 ms later at half level.
  const std::size_t n = 48000 * 2 * 8;
  auto play = noise(n, 0.1f, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i / 2) / 48000.0;
    play[i] *= static_cast<float>(0.6 + 0.4 * std::sin(2 * 3.14159265 * 3.0 * t));
  }
  const std::size_t delay = 48 * 40 * 2;
  std::vector<float> capture(n, 0.0f);
  for (std::size_t i = delay; i < n; ++i) capture[i] = 0.5f * play[i - delay];

  ApmConfig config;
  config.echo_canceller = true;
  ApmEffect off(48000, true, ApmSettings{});
  ApmEffect on(48000, true, ApmSettings::from_config(config));
  const auto out_off = run_effect(off, capture, &play, 40);
  const auto out_on = run_effect(on, capture, &play, 40);
  const std::size_t from = out_off.size() / 2;
  const double db = 10.0 * std::log10(energy(out_off, from) / energy(out_on, from));
  EXPECT_GE(db, 10.0) << "echo canceller removed only " << db << " dB";
}

TEST(ApmEffect, NonFiniteCaptureDoesNotPoisonTheProcessor) {
  ApmEffect effect(48000, true, ApmSettings::from_config(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High)));
  std::optional<AudioBlock> slot(AudioBlock{});
  for (std::size_t i = 0; i < kBlockSamples; i += 7) slot->samples[i] = std::numeric_limits<float>::quiet_NaN();
  slot->samples[1] = std::numeric_limits<float>::infinity();
  effect.process(slot);
  const auto out = run_effect(effect, noise(48000 * 2, 0.05f, 3), nullptr, 0);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(energy(out, 0), 0.0);
}

TEST(ApmEffect, DumpAndChainOperations) {
  Pipeline p;
  auto id = insert_apm(p, 0, 44100, false, ApmSettings{}.pack());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(json::to_string(p.dump()),
            R"([{"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,)"
            R"("gain_controller_version":null,"high_pass_filter_enabled":false,"noise_suppression_level":null,)"
            R"("pre_amplifier_enabled":false,"transient_suppression_enabled":false,)"
            R"("voice_activity_detection_mode":null},"sample_rate":44100,"stereo":false,"type":"apm"}])");
  EXPECT_TRUE(set_apm_config(p, *id, ApmSettings::from_config(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::Low)).pack()).ok());
  EXPECT_NE(json::to_string(p.dump()).find(R"("noise_suppression_level":"Low")"), std::string::npos);
  std::vector<float> samples(100, 0.1f);
  EXPECT_TRUE(update_apm_playback(p, *id, samples, 30).ok());
  // An effect inserted with a rate the converter cannot handle still exists; its playback is dropped.
  auto odd = insert_apm(p, 1, 0, true, ApmSettings{}.pack());
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(update_apm_playback(p, *odd, samples, 30).ok());
  EXPECT_EQ(set_apm_config(p, *id ^ 1, 0).error().display(), "effect with id " + std::to_string(*id ^ 1) + " not found");
}

}  // namespace
}  // namespace mirk::audio

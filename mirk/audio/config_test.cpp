/*
 * Checks the encoder config's bitrate rule and the encoder, voice-activity and audio-processing
 * presets against their stated defaults.
 */
#include "mirk/audio/config.hpp"

#include <gtest/gtest.h>

namespace mirk::audio {
namespace {

TEST(AudioConfig, EncoderBitrateFollowsLayoutUnlessGiven) {
  EXPECT_EQ(AudioEncoderConfig{}.bitrate_bps, 32000u);
  // Stereo with no bitrate takes the stereo default of 128000, even with the VoIP application
  // chosen.
  EXPECT_EQ(AudioEncoderConfig::make(48000, true, true, std::nullopt, 15, 0).bitrate_bps, 128000u);
  EXPECT_EQ(AudioEncoderConfig::make(48000, true, true, 64000u, 15, 0).bitrate_bps, 64000u);
  // The defaulted equality compares every field, so make with these arguments yields exactly a
  // default-constructed config.
  EXPECT_EQ(AudioEncoderConfig::make(48000, false, true, std::nullopt, 15, 0), AudioEncoderConfig{});
}

TEST(AudioConfig, Presets) {
  auto voice = AudioEncoderConfig::voice_mono(16000);
  EXPECT_EQ(voice.sample_rate, 16000u);
  EXPECT_FALSE(voice.stereo);
  EXPECT_TRUE(voice.application_voip);
  EXPECT_EQ(voice.bitrate_bps, 32000u);
  auto music = AudioEncoderConfig::music_stereo(44100);
  EXPECT_TRUE(music.stereo);
  EXPECT_FALSE(music.application_voip);
  EXPECT_EQ(music.bitrate_bps, 128000u);
  EXPECT_EQ(music.packet_loss_perc, 15u);
  EXPECT_EQ(music.position_update_interval_ms, 0u);

  // The detector is on and the gate off by default; disabled clears both.
  EXPECT_TRUE(VadProcessorConfig{}.voice_activity.has_value());
  EXPECT_FALSE(VadProcessorConfig{}.volume_gate.has_value());
  EXPECT_FALSE(VadProcessorConfig::disabled().voice_activity.has_value());

  auto apm = ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High);
  EXPECT_EQ(apm.noise_suppression_level, NoiseSuppressionLevel::High);
  EXPECT_EQ(apm.gain_controller_version, GainControllerVersion::None);
  EXPECT_FALSE(apm.echo_canceller);
}

}  // namespace
}  // namespace mirk::audio

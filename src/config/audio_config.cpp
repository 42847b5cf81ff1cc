// JorvAudioEncoderConfig and JorvAudioDecoderConfig: plain settings of an encoder and a decoder.
#include <cstdint>
#include <optional>

#include "src/config/config.hpp"
#include "src/frame/binding.hpp"

namespace jorv {
namespace {

using mirk::audio::AudioDecoderConfig;
using mirk::audio::AudioEncoderConfig;

AudioEncoderConfig encoder_config_new(std::uint32_t sample_rate, bool stereo, bool application_voip,
                                      std::optional<std::uint32_t> bitrate_bps, std::uint32_t packet_loss_perc,
                                      std::uint64_t position_update_interval_ms) {
  return AudioEncoderConfig::make(sample_rate, stereo, application_voip, bitrate_bps, packet_loss_perc,
                                  position_update_interval_ms);
}

AudioEncoderConfig voice_mono(std::uint32_t sample_rate) { return AudioEncoderConfig::voice_mono(sample_rate); }
AudioEncoderConfig music_stereo(std::uint32_t sample_rate) { return AudioEncoderConfig::music_stereo(sample_rate); }

AudioDecoderConfig decoder_config_new(std::uint32_t sample_rate, bool stereo) {
  return AudioDecoderConfig{sample_rate, stereo};
}

const Registration encoder_config_members([] {
  ClassBuilder<AudioEncoderConfig> c;
  c.constructor<&encoder_config_new>(std::uint32_t{48000}, false, true, std::nullopt, std::uint32_t{15},
                                     std::uint64_t{0});
  c.static_method<&voice_mono>("voice_mono",
                               "Preset for mono voice: VoIP application, 32000 bps, 15% expected packet loss.");
  c.static_method<&music_stereo>(
      "music_stereo", "Preset for stereo music: general-audio application, 128000 bps, 15% expected packet loss.");
  c.property<&AudioEncoderConfig::sample_rate>("sample_rate", "Input sample rate in Hz (will be resampled internally)");
  c.property<&AudioEncoderConfig::stereo>("stereo", "Whether input audio is stereo");
  c.property<&AudioEncoderConfig::application_voip>("application_voip",
                                                    "Whether to optimize for voice (VoIP) or music/audio");
  c.property<&AudioEncoderConfig::bitrate_bps>("bitrate_bps", "Target bitrate in bits per second");
  c.property<&AudioEncoderConfig::packet_loss_perc>("packet_loss_perc", "Expected packet loss percentage (for FEC tuning)");
  c.property<&AudioEncoderConfig::position_update_interval_ms>(
      "position_update_interval_ms",
      "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
      "periodic updates so positions only go out when they change");
});

const Registration decoder_config_members([] {
  ClassBuilder<AudioDecoderConfig> c;
  c.constructor<&decoder_config_new>(std::uint32_t{48000}, false);
  c.property<&AudioDecoderConfig::sample_rate>("sample_rate", "Output sample rate in Hz");
  c.property<&AudioDecoderConfig::stereo>("stereo", "Whether output should be stereo");
});

}  // namespace
}  // namespace jorv

// JorvAudioEncoderConfig and JorvAudioDecoderConfig: plain settings of an encoder and a decoder.
#include <cstdint>
#include <optional>

#include "src/config/config.hpp"
#include "src/frame/binding.hpp"

namespace jorv {
namespace {

using mirk::audio::AudioDecoderConfig;
using mirk::audio::AudioEncoderConfig;
using namespace stubs;  // hints

// Defaults: 48000 Hz mono, VoIP mode, bitrate None, 15% expected loss, and position interval 0,
// which turns periodic position updates off.
constexpr auto kEncoderConfigNew = decl::constructor(
    "Create a configuration.", kClass<ClassId::AudioEncoderConfig>, decl::arg("sample_rate", kInt, 48000),
    decl::arg("stereo", kBool, false), decl::arg("application_voip", kBool, true),
    decl::arg_none("bitrate_bps", &hint<"typing.Optional[builtins.int]">), decl::arg("packet_loss_perc", kInt, 15),
    decl::arg("position_update_interval_ms", kInt, 0));
// Every argument goes unchanged to AudioEncoderConfig::make; bitrate_bps None arrives as an empty
// optional.
AudioEncoderConfig encoder_config_new(std::uint32_t sample_rate, bool stereo, bool application_voip,
                                      std::optional<std::uint32_t> bitrate_bps, std::uint32_t packet_loss_perc,
                                      std::uint64_t position_update_interval_ms) {
  return AudioEncoderConfig::make(sample_rate, stereo, application_voip, bitrate_bps, packet_loss_perc,
                                  position_update_interval_ms);
}

// The docstrings state the preset values, but those values come from
// AudioEncoderConfig::voice_mono and music_stereo, so changing a preset means changing both
// places.
constexpr auto kVoiceMono =
    decl::static_method("voice_mono", "Preset for mono voice: VoIP application, 32000 bps, 15% expected packet loss.",
                        kClass<ClassId::AudioEncoderConfig>, decl::arg("sample_rate", kInt));
// sample_rate has no default here, so both presets require it.
constexpr auto kMusicStereo = decl::static_method(
    "music_stereo", "Preset for stereo music: general-audio application, 128000 bps, 15% expected packet loss.",
    kClass<ClassId::AudioEncoderConfig>, decl::arg("sample_rate", kInt));
// These thin forwarders exist so each static method has a plain function to bind.
AudioEncoderConfig voice_mono(std::uint32_t sample_rate) { return AudioEncoderConfig::voice_mono(sample_rate); }
AudioEncoderConfig music_stereo(std::uint32_t sample_rate) { return AudioEncoderConfig::music_stereo(sample_rate); }

// The decoder defaults match the encoder's: 48000 Hz, mono.
constexpr auto kDecoderConfigNew =
    decl::constructor("Create a configuration.", kClass<ClassId::AudioDecoderConfig>,
                      decl::arg("sample_rate", kInt, 48000), decl::arg("stereo", kBool, false));
AudioDecoderConfig decoder_config_new(std::uint32_t sample_rate, bool stereo) {
  // Aggregate initialisation follows the struct's member order, sample_rate then stereo.
  return AudioDecoderConfig{sample_rate, stereo};
}

// Each property reads and writes a struct member directly, so values set after construction do not
// pass through make().
constexpr auto kEncoderConfigProperties =
    decl::properties(decl::property<&AudioEncoderConfig::sample_rate>(
                         "sample_rate", kInt, "Input sample rate in Hz, 188..=12287000 (will be resampled internally)"),
                     decl::property<&AudioEncoderConfig::stereo>("stereo", kBool, "Whether input audio is stereo"),
                     decl::property<&AudioEncoderConfig::application_voip>(
                         "application_voip", kBool, "Whether to optimize for voice (VoIP) or music/audio"),
                     decl::property<&AudioEncoderConfig::bitrate_bps>(
                         "bitrate_bps", kInt,
                         "Target bitrate in bits per second; libopus raises values below 500 to 500 and lowers those\n"
                         "above 600000, and takes 4294967295 (-1 in 32 signed bits) as its highest and 4294966296\n"
                         "(-1000) as its automatic choice; 0 and other values of 2**31 and more are refused"),
                     decl::property<&AudioEncoderConfig::packet_loss_perc>(
                         "packet_loss_perc", kInt,
                         "Expected packet loss percentage (for FEC tuning), 0..=100 (libopus refuses the rest)"),
                     decl::property<&AudioEncoderConfig::position_update_interval_ms>(
                         "position_update_interval_ms", kInt,
                         "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
                         "periodic updates so positions only go out when they change"));
// The sample rate ranges in these docstrings are not checked here.
constexpr auto kDecoderConfigProperties = decl::properties(
    decl::property<&AudioDecoderConfig::sample_rate>("sample_rate", kInt, "Output sample rate in Hz, 188..=12287000"),
    decl::property<&AudioDecoderConfig::stereo>("stereo", kBool, "Whether output should be stereo"));
const decl::MethodBlock<ClassId::AudioEncoderConfig, kEncoderConfigNew, kVoiceMono, kMusicStereo> encoder_config_block(
    "src/encoder", __LINE__, kEncoderConfigProperties);
const decl::MethodBlock<ClassId::AudioDecoderConfig, kDecoderConfigNew> decoder_config_block("src/decoder", __LINE__,
                                                                                             kDecoderConfigProperties);

// One Registration per class: the encoder config gets its constructor, both presets and its
// properties.
const Registration encoder_config_members([] {
  ClassBuilder<AudioEncoderConfig> c;
  c.constructor<&encoder_config_new, kEncoderConfigNew>();
  c.static_method<&voice_mono, kVoiceMono>();
  c.static_method<&music_stereo, kMusicStereo>();
  c.properties(kEncoderConfigProperties);
});

// The decoder config has only a constructor and properties, no presets.
const Registration decoder_config_members([] {
  ClassBuilder<AudioDecoderConfig> c;
  c.constructor<&decoder_config_new, kDecoderConfigNew>();
  c.properties(kDecoderConfigProperties);
});

}  // namespace
}  // namespace jorv

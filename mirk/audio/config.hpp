// Plain configuration values of the audio side: encoder and decoder settings and the settings of the
// three built-in effects, with their defaults and presets. The Python configuration classes hold exactly
// these structs; the encoder, decoder and effects copy them in when they are created or reconfigured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/enum_table.hpp"

namespace mirk::audio {

// Noise suppression of the audio-processing effect; None switches it off.
#define MIRK_NOISE_SUPPRESSION_LEVELS(X) \
  X(None, 0, nullptr)                    \
  X(Low, 1, nullptr)                     \
  X(Moderate, 2, nullptr)                \
  X(High, 3, nullptr)                    \
  X(VeryHigh, 4, nullptr)
BASE_ENUM(NoiseSuppressionLevel, std::uint8_t, MIRK_NOISE_SUPPRESSION_LEVELS)

// Automatic gain control of the audio-processing effect; None switches it off.
#define MIRK_GAIN_CONTROLLER_VERSIONS(X) \
  X(None, 0, nullptr)                    \
  X(V1, 1, nullptr)                      \
  X(V2, 2, nullptr)
BASE_ENUM(GainControllerVersion, std::uint8_t, MIRK_GAIN_CONTROLLER_VERSIONS)

// Kind of an effect in a pipeline.
#define MIRK_EFFECT_TYPES(X) \
  X(Vad, 0, nullptr)         \
  X(Apm, 1, nullptr)         \
  X(Vi, 2, nullptr)          \
  X(Custom, 3, nullptr)
BASE_ENUM(EffectType, std::uint8_t, MIRK_EFFECT_TYPES)

// Accepted range of the caller's sample rate, which the resampler converts to and from the pipeline's
// 48000 Hz. libsamplerate converts by at most 256:1 either way, and its stereo converter already fails,
// without a word, a little short of 256:1 in both directions (upwards from 12287649 Hz on a push of a
// quarter of a second); 12287000 Hz held for every push and pull size tried. The codec's settings have no
// range here: libopus judges them itself.
inline constexpr std::uint32_t kMinSampleRate = 188;
inline constexpr std::uint32_t kMaxSampleRate = 12287000;

// "{setting} {value} is outside the accepted range {lo}..={hi}{unit}", or nothing when the value is in range.
inline std::optional<std::string> range_error(const char* setting, std::uint64_t value, std::uint64_t lo,
                                              std::uint64_t hi, const char* unit = "") {
  if (value >= lo && value <= hi) return std::nullopt;
  return std::string(setting) + " " + std::to_string(value) + " is outside the accepted range " + std::to_string(lo) +
         "..=" + std::to_string(hi) + unit;
}

inline std::optional<std::string> sample_rate_error(const char* setting, std::uint32_t rate) {
  return range_error(setting, rate, kMinSampleRate, kMaxSampleRate, " Hz");
}

// Settings of an encoder (JorvAudioEncoderConfig).
struct AudioEncoderConfig {
  static constexpr std::uint32_t kMonoBitrate = 32000;
  static constexpr std::uint32_t kStereoBitrate = 128000;

  std::uint32_t sample_rate = 48000;  // caller's input rate in Hz
  bool stereo = false;                 // input interleaved L, R
  bool application_voip = true;        // Opus VoIP application, else general audio
  std::uint32_t bitrate_bps = kMonoBitrate;
  std::uint32_t packet_loss_perc = 15;
  std::uint64_t position_update_interval_ms = 0;  // 0: positions go out only when they change

  static constexpr std::uint32_t default_bitrate(bool stereo) { return stereo ? kStereoBitrate : kMonoBitrate; }

  // The constructor's rule: an absent bitrate picks the default of the layout.
  static AudioEncoderConfig make(std::uint32_t sample_rate, bool stereo, bool application_voip,
                                 std::optional<std::uint32_t> bitrate_bps, std::uint32_t packet_loss_perc,
                                 std::uint64_t position_update_interval_ms) {
    AudioEncoderConfig c;
    c.sample_rate = sample_rate;
    c.stereo = stereo;
    c.application_voip = application_voip;
    c.bitrate_bps = bitrate_bps ? *bitrate_bps : default_bitrate(stereo);
    c.packet_loss_perc = packet_loss_perc;
    c.position_update_interval_ms = position_update_interval_ms;
    return c;
  }

  static AudioEncoderConfig voice_mono(std::uint32_t sample_rate) {
    return make(sample_rate, false, true, kMonoBitrate, 15, 0);
  }
  static AudioEncoderConfig music_stereo(std::uint32_t sample_rate) {
    return make(sample_rate, true, false, kStereoBitrate, 15, 0);
  }

  friend bool operator==(const AudioEncoderConfig&, const AudioEncoderConfig&) = default;
};

// Settings of a decoder (JorvAudioDecoderConfig).
struct AudioDecoderConfig {
  std::uint32_t sample_rate = 48000;  // caller's output rate in Hz
  bool stereo = false;

  friend bool operator==(const AudioDecoderConfig&, const AudioDecoderConfig&) = default;
};

// One threshold pair of the voice-activity effect (JorvVadSensitivity).
struct SensitivityRange {
  float attack_threshold = 0.9f;   // inactive -> active when the measure reaches this
  float release_threshold = 0.8f;  // stays active while the measure reaches this

  friend bool operator==(const SensitivityRange&, const SensitivityRange&) = default;
};

// Settings of the voice-activity effect (JorvVadConfig). The detector is on by default, the gate off.
struct VadProcessorConfig {
  std::optional<SensitivityRange> voice_activity = SensitivityRange{};
  std::optional<SensitivityRange> volume_gate = std::nullopt;

  static VadProcessorConfig disabled() { return VadProcessorConfig{std::nullopt, std::nullopt}; }

  friend bool operator==(const VadProcessorConfig&, const VadProcessorConfig&) = default;
};

// Settings of the audio-processing effect (JorvApmConfig).
struct ApmConfig {
  bool echo_canceller = false;
  bool high_pass_filter = false;
  bool transient_suppressor = false;
  NoiseSuppressionLevel noise_suppression_level = NoiseSuppressionLevel::None;
  GainControllerVersion gain_controller_version = GainControllerVersion::None;

  static ApmConfig with_noise_suppression(NoiseSuppressionLevel level) {
    ApmConfig c;
    c.noise_suppression_level = level;
    return c;
  }

  friend bool operator==(const ApmConfig&, const ApmConfig&) = default;
};

// Settings of the voice-isolation effect (JorvViConfig).
struct ViConfig {
  bool enabled = true;
  float attenuation_limit_db = 100.0f;  // upper bound of the background attenuation in dB

  friend bool operator==(const ViConfig&, const ViConfig&) = default;
};

}  // namespace mirk::audio

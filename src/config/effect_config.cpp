// JorvVadSensitivity, JorvVadConfig, JorvApmConfig and JorvViConfig: plain settings of the three effects.
// Configurations hold values: the pipeline copies them in at each call, and the optional threshold pairs of
// JorvVadConfig are copied in and out of JorvVadSensitivity objects.
#include <optional>

#include "src/config/config.hpp"
#include "src/frame/binding.hpp"

namespace jorv {
namespace {

using mirk::audio::ApmConfig;
using mirk::audio::GainControllerVersion;
using mirk::audio::NoiseSuppressionLevel;
using mirk::audio::SensitivityRange;
using mirk::audio::VadProcessorConfig;
using mirk::audio::ViConfig;

SensitivityRange sensitivity_new(float attack_threshold, float release_threshold) {
  return SensitivityRange{attack_threshold, release_threshold};
}

// An absent or None voice_activity keeps the default detector thresholds; an absent volume gate is off.
VadProcessorConfig vad_config_new(std::optional<SensitivityRange> voice_activity,
                                  std::optional<SensitivityRange> volume_gate) {
  VadProcessorConfig c;
  c.voice_activity = voice_activity.value_or(SensitivityRange{});
  c.volume_gate = volume_gate;
  return c;
}

VadProcessorConfig vad_disabled() { return VadProcessorConfig::disabled(); }

ApmConfig apm_config_new(bool echo_canceller, bool high_pass_filter, bool transient_suppressor,
                         NoiseSuppressionLevel noise_suppression_level, GainControllerVersion gain_controller_version) {
  return ApmConfig{echo_canceller, high_pass_filter, transient_suppressor, noise_suppression_level,
                   gain_controller_version};
}

ApmConfig apm_with_noise_suppression(NoiseSuppressionLevel level) { return ApmConfig::with_noise_suppression(level); }

ViConfig vi_config_new(bool enabled, float attenuation_limit_db) { return ViConfig{enabled, attenuation_limit_db}; }

const Registration sensitivity_members([] {
  ClassBuilder<SensitivityRange> c;
  c.constructor<&sensitivity_new>(0.9f, 0.8f);
  c.property<&SensitivityRange::attack_threshold>("attack_threshold", "Threshold for triggering voice activity detection");
  c.property<&SensitivityRange::release_threshold>("release_threshold",
                                                   "Threshold for releasing voice activity detection");
});

const Registration vad_config_members([] {
  ClassBuilder<VadProcessorConfig> c;
  c.constructor<&vad_config_new>(std::nullopt, std::nullopt);
  c.static_method<&vad_disabled>("disabled", "Create a configuration that disables VAD entirely.");
  c.property<&VadProcessorConfig::voice_activity>("voice_activity", "Voice activity sensitivity (None to disable)");
  c.property<&VadProcessorConfig::volume_gate>("volume_gate", "Volume gate sensitivity (None to disable)");
});

const Registration apm_config_members([] {
  ClassBuilder<ApmConfig> c;
  c.constructor<&apm_config_new>(false, false, false, NoiseSuppressionLevel::None, GainControllerVersion::None);
  c.static_method<&apm_with_noise_suppression>("with_noise_suppression",
                                               "Create a configuration with noise suppression enabled.");
  c.property<&ApmConfig::echo_canceller>("echo_canceller", "Enable echo cancellation");
  c.property<&ApmConfig::high_pass_filter>("high_pass_filter", "Enable high-pass filter");
  c.property<&ApmConfig::transient_suppressor>("transient_suppressor", "Enable transient suppression");
  c.property<&ApmConfig::noise_suppression_level>("noise_suppression_level", "Noise suppression level");
  c.property<&ApmConfig::gain_controller_version>("gain_controller_version", "Gain controller version");
});

const Registration vi_config_members([] {
  ClassBuilder<ViConfig> c;
  c.constructor<&vi_config_new>(true, 100.0f);
  c.property<&ViConfig::enabled>("enabled", "Whether the effect is active");
  c.property<&ViConfig::attenuation_limit_db>("attenuation_limit_db",
                                              "Upper bound for how much background sound is attenuated, in dB");
});

}  // namespace
}  // namespace jorv

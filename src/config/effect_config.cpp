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
using namespace stubs;  // hints

constexpr HintFn kOptionalSensitivity = &hint<"typing.Optional[JorvVadSensitivity]">;
constexpr HintFn kNoiseLevel = &hint<"JorvNoiseSuppressionLevel">;
constexpr HintFn kGainVersion = &hint<"JorvGainControllerVersion">;

constexpr auto kSensitivityNew =
    decl::constructor(nullptr, &hint<"JorvVadSensitivity">, decl::arg("attack_threshold", kFloat, 0.9f),
                      decl::arg("release_threshold", kFloat, 0.8f));
SensitivityRange sensitivity_new(float attack_threshold, float release_threshold) {
  return SensitivityRange{attack_threshold, release_threshold};
}

constexpr auto kVadConfigNew = decl::constructor("Create a configuration.", &hint<"JorvVadConfig">,
                                                 decl::arg_none("voice_activity", kOptionalSensitivity),
                                                 decl::arg_none("volume_gate", kOptionalSensitivity));
// An absent or None voice_activity keeps the default detector thresholds; an absent volume gate is off.
VadProcessorConfig vad_config_new(std::optional<SensitivityRange> voice_activity,
                                  std::optional<SensitivityRange> volume_gate) {
  VadProcessorConfig c;
  c.voice_activity = voice_activity.value_or(SensitivityRange{});
  c.volume_gate = volume_gate;
  return c;
}

constexpr auto kVadDisabled =
    decl::static_method("disabled", "Create a configuration that disables VAD entirely.", &hint<"JorvVadConfig">);
VadProcessorConfig vad_disabled() { return VadProcessorConfig::disabled(); }

constexpr auto kApmConfigNew =
    decl::constructor("Create a configuration.", &hint<"JorvApmConfig">, decl::arg("echo_canceller", kBool, false),
                      decl::arg("high_pass_filter", kBool, false), decl::arg("transient_suppressor", kBool, false),
                      decl::arg("noise_suppression_level", kNoiseLevel, NoiseSuppressionLevel::None),
                      decl::arg("gain_controller_version", kGainVersion, GainControllerVersion::None));
ApmConfig apm_config_new(bool echo_canceller, bool high_pass_filter, bool transient_suppressor,
                         NoiseSuppressionLevel noise_suppression_level, GainControllerVersion gain_controller_version) {
  return ApmConfig{echo_canceller, high_pass_filter, transient_suppressor, noise_suppression_level,
                   gain_controller_version};
}

constexpr auto kWithNoiseSuppression =
    decl::static_method("with_noise_suppression", "Create a configuration with noise suppression enabled.",
                        &hint<"JorvApmConfig">, decl::arg("level", kNoiseLevel));
ApmConfig apm_with_noise_suppression(NoiseSuppressionLevel level) { return ApmConfig::with_noise_suppression(level); }

constexpr auto kViConfigNew = decl::constructor(nullptr, &hint<"JorvViConfig">, decl::arg("enabled", kBool, true),
                                                decl::arg("attenuation_limit_db", kFloat, 100.0f));
ViConfig vi_config_new(bool enabled, float attenuation_limit_db) { return ViConfig{enabled, attenuation_limit_db}; }

constexpr auto kSensitivityAttackThreshold =
    decl::property("attack_threshold", kFloat, "Threshold for triggering voice activity detection");
constexpr auto kSensitivityReleaseThreshold =
    decl::property("release_threshold", kFloat, "Threshold for releasing voice activity detection");
constexpr auto kVadVoiceActivity =
    decl::property("voice_activity", kOptionalSensitivity, "Voice activity sensitivity (None to disable)");
constexpr auto kVadVolumeGate =
    decl::property("volume_gate", kOptionalSensitivity, "Volume gate sensitivity (None to disable)");
constexpr auto kApmEchoCanceller = decl::property("echo_canceller", kBool, "Enable echo cancellation");
constexpr auto kApmHighPassFilter = decl::property("high_pass_filter", kBool, "Enable high-pass filter");
constexpr auto kApmTransientSuppressor = decl::property("transient_suppressor", kBool, "Enable transient suppression");
constexpr auto kApmNoiseSuppressionLevel =
    decl::property("noise_suppression_level", kNoiseLevel, "Noise suppression level");
constexpr auto kApmGainControllerVersion =
    decl::property("gain_controller_version", kGainVersion, "Gain controller version");
constexpr auto kViEnabled = decl::property("enabled", kBool, "Whether the effect is active");
constexpr auto kViAttenuationLimitDb =
    decl::property("attenuation_limit_db", kFloat, "Upper bound for how much background sound is attenuated, in dB");
constexpr MemberRecord kVadConfigFields[] = {kVadVoiceActivity, kVadVolumeGate};
constexpr MemberRecord kSensitivityFields[] = {kSensitivityAttackThreshold, kSensitivityReleaseThreshold};
constexpr MemberRecord kApmConfigFields[] = {kApmEchoCanceller, kApmHighPassFilter, kApmTransientSuppressor,
                                             kApmNoiseSuppressionLevel, kApmGainControllerVersion};
constexpr MemberRecord kViConfigFields[] = {kViEnabled, kViAttenuationLimitDb};
const decl::MethodBlock<ClassId::VadConfig, kVadConfigNew, kVadDisabled> vad_config_block("src/pipeline", __LINE__,
                                                                                          kVadConfigFields,
                                                                                          kVadConfigFields);
const decl::MethodBlock<ClassId::VadSensitivity, kSensitivityNew> sensitivity_block("src/pipeline", __LINE__,
                                                                                    kSensitivityFields,
                                                                                    kSensitivityFields);
const decl::MethodBlock<ClassId::ApmConfig, kApmConfigNew, kWithNoiseSuppression> apm_config_block("src/pipeline",
                                                                                                   __LINE__,
                                                                                                   kApmConfigFields,
                                                                                                   kApmConfigFields);
const decl::MethodBlock<ClassId::ViConfig, kViConfigNew> vi_config_block("src/pipeline", __LINE__, kViConfigFields,
                                                                         kViConfigFields);

const Registration sensitivity_members([] {
  ClassBuilder<SensitivityRange> c;
  c.constructor<&sensitivity_new, kSensitivityNew>();
  c.property<&SensitivityRange::attack_threshold, kSensitivityAttackThreshold>();
  c.property<&SensitivityRange::release_threshold, kSensitivityReleaseThreshold>();
});

const Registration vad_config_members([] {
  ClassBuilder<VadProcessorConfig> c;
  c.constructor<&vad_config_new, kVadConfigNew>();
  c.static_method<&vad_disabled, kVadDisabled>();
  c.property<&VadProcessorConfig::voice_activity, kVadVoiceActivity>();
  c.property<&VadProcessorConfig::volume_gate, kVadVolumeGate>();
});

const Registration apm_config_members([] {
  ClassBuilder<ApmConfig> c;
  c.constructor<&apm_config_new, kApmConfigNew>();
  c.static_method<&apm_with_noise_suppression, kWithNoiseSuppression>();
  c.property<&ApmConfig::echo_canceller, kApmEchoCanceller>();
  c.property<&ApmConfig::high_pass_filter, kApmHighPassFilter>();
  c.property<&ApmConfig::transient_suppressor, kApmTransientSuppressor>();
  c.property<&ApmConfig::noise_suppression_level, kApmNoiseSuppressionLevel>();
  c.property<&ApmConfig::gain_controller_version, kApmGainControllerVersion>();
});

const Registration vi_config_members([] {
  ClassBuilder<ViConfig> c;
  c.constructor<&vi_config_new, kViConfigNew>();
  c.property<&ViConfig::enabled, kViEnabled>();
  c.property<&ViConfig::attenuation_limit_db, kViAttenuationLimitDb>();
});

}  // namespace
}  // namespace jorv

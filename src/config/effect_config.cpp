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

// Builds the hint typing.Optional[<sensitivity class>] for the two optional threshold pairs.
constexpr HintFn kOptionalSensitivity = &class_hint<ClassId::VadSensitivity, "typing.Optional[", "]">;
// The enum hints are used both for the constructor arguments and for the properties.
constexpr HintFn kNoiseLevel = kClass<ClassId::NoiseSuppressionLevel>;
constexpr HintFn kGainVersion = kClass<ClassId::GainControllerVersion>;

// No docstring is given; the defaults put attack at 0.9, above release at 0.8.
constexpr auto kSensitivityNew =
    decl::constructor(nullptr, kClass<ClassId::VadSensitivity>, decl::arg("attack_threshold", kFloat, 0.9f),
                      decl::arg("release_threshold", kFloat, 0.8f));
SensitivityRange sensitivity_new(float attack_threshold, float release_threshold) {
  // Aggregate initialisation follows member order, attack then release.
  return SensitivityRange{attack_threshold, release_threshold};
}

// Both arguments default to None.
constexpr auto kVadConfigNew = decl::constructor("Create a configuration.", kClass<ClassId::VadConfig>,
                                                 decl::arg_none("voice_activity", kOptionalSensitivity),
                                                 decl::arg_none("volume_gate", kOptionalSensitivity));
// An absent or None voice_activity keeps the default detector thresholds; an absent volume gate is off.
VadProcessorConfig vad_config_new(std::optional<SensitivityRange> voice_activity,
                                  std::optional<SensitivityRange> volume_gate) {
  // Starts from a default-constructed config and then overwrites both fields.
  VadProcessorConfig c;
  // This constructor never leaves voice_activity None: passing None gives a default-constructed
  // range instead, unlike volume_gate.
  c.voice_activity = voice_activity.value_or(SensitivityRange{});
  // volume_gate is copied as given, so None keeps the gate off.
  c.volume_gate = volume_gate;
  return c;
}

constexpr auto kVadDisabled =
    decl::static_method("disabled", "Create a configuration that disables VAD entirely.", kClass<ClassId::VadConfig>);
// Forwarder, so the static method has a plain function to bind.
VadProcessorConfig vad_disabled() { return VadProcessorConfig::disabled(); }

// By default every stage is off, and both enums default to their None members.
constexpr auto kApmConfigNew =
    decl::constructor("Create a configuration.", kClass<ClassId::ApmConfig>, decl::arg("echo_canceller", kBool, false),
                      decl::arg("high_pass_filter", kBool, false), decl::arg("transient_suppressor", kBool, false),
                      decl::arg("noise_suppression_level", kNoiseLevel, NoiseSuppressionLevel::None),
                      decl::arg("gain_controller_version", kGainVersion, GainControllerVersion::None));
ApmConfig apm_config_new(bool echo_canceller, bool high_pass_filter, bool transient_suppressor,
                         NoiseSuppressionLevel noise_suppression_level, GainControllerVersion gain_controller_version) {
  // Aggregate initialisation follows member order; the arguments are listed in that same order.
  return ApmConfig{echo_canceller, high_pass_filter, transient_suppressor, noise_suppression_level,
                   gain_controller_version};
}

constexpr auto kWithNoiseSuppression =
    decl::static_method("with_noise_suppression", "Create a configuration with noise suppression enabled.",
                        kClass<ClassId::ApmConfig>, decl::arg("level", kNoiseLevel));
// Only the level is chosen here; every other field is whatever with_noise_suppression sets.
ApmConfig apm_with_noise_suppression(NoiseSuppressionLevel level) { return ApmConfig::with_noise_suppression(level); }

// The effect is enabled by default, with a 100 dB attenuation limit.
constexpr auto kViConfigNew = decl::constructor(nullptr, kClass<ClassId::ViConfig>, decl::arg("enabled", kBool, true),
                                                decl::arg("attenuation_limit_db", kFloat, 100.0f));
// Aggregate initialisation follows member order, enabled then limit.
ViConfig vi_config_new(bool enabled, float attenuation_limit_db) { return ViConfig{enabled, attenuation_limit_db}; }

// Because the pairs are copied in and out, changing attack_threshold on the object read from
// vad.voice_activity leaves vad unchanged; assign the modified object back.
constexpr auto kVadConfigProperties =
    decl::properties(decl::property<&VadProcessorConfig::voice_activity>(
                         "voice_activity", kOptionalSensitivity, "Voice activity sensitivity (None to disable)"),
                     decl::property<&VadProcessorConfig::volume_gate>("volume_gate", kOptionalSensitivity,
                                                                      "Volume gate sensitivity (None to disable)"));
// The thresholds are not range-checked or ordered here; any float is stored.
constexpr auto kSensitivityProperties =
    decl::properties(decl::property<&SensitivityRange::attack_threshold>(
                         "attack_threshold", kFloat, "Threshold for triggering voice activity detection"),
                     decl::property<&SensitivityRange::release_threshold>(
                         "release_threshold", kFloat, "Threshold for releasing voice activity detection"));
// Each flag and enum is a direct read-write view of its ApmConfig member.
constexpr auto kApmConfigProperties = decl::properties(
    decl::property<&ApmConfig::echo_canceller>("echo_canceller", kBool, "Enable echo cancellation"),
    decl::property<&ApmConfig::high_pass_filter>("high_pass_filter", kBool, "Enable high-pass filter"),
    decl::property<&ApmConfig::transient_suppressor>("transient_suppressor", kBool, "Enable transient suppression"),
    decl::property<&ApmConfig::noise_suppression_level>("noise_suppression_level", kNoiseLevel,
                                                        "Noise suppression level"),
    decl::property<&ApmConfig::gain_controller_version>("gain_controller_version", kGainVersion,
                                                        "Gain controller version"));
// The two ViConfig fields are exposed directly, with no check on the dB value.
constexpr auto kViConfigProperties = decl::properties(
    decl::property<&ViConfig::enabled>("enabled", kBool, "Whether the effect is active"),
    decl::property<&ViConfig::attenuation_limit_db>("attenuation_limit_db", kFloat,
                                                    "Upper bound for how much background sound is attenuated, in dB"));
// All four effect blocks are filed under the same "src/pipeline" path.
const decl::MethodBlock<ClassId::VadConfig, kVadConfigNew, kVadDisabled> vad_config_block("src/pipeline", __LINE__,
                                                                                          kVadConfigProperties);
const decl::MethodBlock<ClassId::VadSensitivity, kSensitivityNew> sensitivity_block("src/pipeline", __LINE__,
                                                                                    kSensitivityProperties);
const decl::MethodBlock<ClassId::ApmConfig, kApmConfigNew, kWithNoiseSuppression> apm_config_block(
    "src/pipeline", __LINE__, kApmConfigProperties);
const decl::MethodBlock<ClassId::ViConfig, kViConfigNew> vi_config_block("src/pipeline", __LINE__, kViConfigProperties);

// The sensitivity class has no static methods, only a constructor and properties.
const Registration sensitivity_members([] {
  ClassBuilder<SensitivityRange> c;
  c.constructor<&sensitivity_new, kSensitivityNew>();
  c.properties(kSensitivityProperties);
});

// The VAD config adds disabled() as a static alternative to the constructor.
const Registration vad_config_members([] {
  ClassBuilder<VadProcessorConfig> c;
  c.constructor<&vad_config_new, kVadConfigNew>();
  c.static_method<&vad_disabled, kVadDisabled>();
  c.properties(kVadConfigProperties);
});

// with_noise_suppression is the APM config's one preset.
const Registration apm_config_members([] {
  ClassBuilder<ApmConfig> c;
  c.constructor<&apm_config_new, kApmConfigNew>();
  c.static_method<&apm_with_noise_suppression, kWithNoiseSuppression>();
  c.properties(kApmConfigProperties);
});

// The effect config has only a constructor and properties.
const Registration vi_config_members([] {
  ClassBuilder<ViConfig> c;
  c.constructor<&vi_config_new, kViConfigNew>();
  c.properties(kViConfigProperties);
});

}  // namespace
}  // namespace jorv

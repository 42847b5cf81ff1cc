// Type-stub records of the audio side: encoder, decoder, their configurations, positions, the pipeline
// and the effect configurations with their enumerations.
#include "mirk/audio/config.hpp"
#include "src/frame/enums.hpp"
#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

constexpr MethodKind I = MethodKind::Instance;
constexpr MethodKind S = MethodKind::Static;
constexpr MethodKind C = MethodKind::Constructor;

constexpr HintFn kFloatSequence = &hint<"typing.Sequence[builtins.float]">;

// ---- JorvEncoder ----

ClassRecord encoder_class = class_record<ClassId::Encoder>();
const LinkClass link_encoder_class(encoder_class);

constexpr MemberRecord kEncoderGetters[] = {
    {"pipeline", &hint<"JorvPipeline">, nullptr},
    {"sample_rate", kInt, nullptr},
    {"stereo", kBool, nullptr},
    {"is_silent", kBool, nullptr},
};
constexpr ArgRecord kEncoderNewArgs[] = {arg("config", &hint<"JorvAudioEncoderConfig">), arg<0>("peer_id", kInt)};
constexpr ArgRecord kSamplesArgs[] = {arg("samples", kFloatSequence)};
constexpr ArgRecord kSetPositionArgs[] = {arg("x", kFloat), arg("y", kFloat), arg("z", kFloat),
                                          arg<0>("channel", kInt)};
constexpr ArgRecord kChannelArgs[] = {arg("channel", kInt)};
constexpr MethodRecord kEncoderMethods[] = {
    method("__new__", C, kEncoderNewArgs, &hint<"JorvEncoder">,
           "Create an encoder; peer_id 0 lets the room fill in its own peer id."),
    method("push", I, kSamplesArgs, kNone),
    method("pop", I, &hint<"typing.Optional[tuple[bytes, builtins.bool, builtins.bool]]">),
    method("set_position", I, kSetPositionArgs, kNone),
    method("clear_position", I, kChannelArgs, kNone),
    method("dump", I, kAny),
};
MethodBlockRecord encoder_block =
    method_block<ClassId::Encoder>("src/encoder", __LINE__, kEncoderMethods, kEncoderGetters);
const LinkMethodBlock link_encoder_block(encoder_block);

// ---- JorvDecoder ----

ClassRecord decoder_class = class_record<ClassId::Decoder>();
const LinkClass link_decoder_class(decoder_class);

constexpr MemberRecord kDecoderGetters[] = {
    {"pipeline", &hint<"JorvPipeline">, nullptr},
    {"sample_rate", kInt, nullptr},
    {"stereo", kBool, nullptr},
    {"peer_id", kInt, nullptr},
    {"ssrc_id", kInt, nullptr},
    {"is_silent", kBool, nullptr},
    {"active_channels", kInt, nullptr},
    {"positions", &hint<"builtins.list[JorvPosition]">, nullptr},
};
constexpr ArgRecord kDecoderNewArgs[] = {arg("config", &hint<"JorvAudioDecoderConfig">)};
constexpr ArgRecord kDatagramArgs[] = {arg("datagram", kBytes)};
constexpr ArgRecord kNumSamplesArgs[] = {arg("num_samples", kInt)};
constexpr MethodRecord kDecoderMethods[] = {
    method("__new__", C, kDecoderNewArgs, &hint<"JorvDecoder">, "Create a decoder."),
    method("position", I, kChannelArgs, &hint<"typing.Optional[JorvPosition]">),
    method("push", I, kDatagramArgs, kBool),
    method("pop", I, kNumSamplesArgs, &hint<"tuple[builtins.list[builtins.float], builtins.bool]">),
    method("dump", I, kAny),
};
MethodBlockRecord decoder_block =
    method_block<ClassId::Decoder>("src/decoder", __LINE__, kDecoderMethods, kDecoderGetters);
const LinkMethodBlock link_decoder_block(decoder_block);

// ---- JorvAudioEncoderConfig ----

constexpr MemberRecord kEncoderConfigFields[] = {
    {"sample_rate", kInt, nullptr},      {"stereo", kBool, nullptr},           {"application_voip", kBool, nullptr},
    {"bitrate_bps", kInt, nullptr},      {"packet_loss_perc", kInt, nullptr},
    {"position_update_interval_ms", kInt, nullptr},
};
ClassRecord encoder_config_class = class_record<ClassId::AudioEncoderConfig>(kEncoderConfigFields, kEncoderConfigFields);
const LinkClass link_encoder_config_class(encoder_config_class);

constexpr ArgRecord kEncoderConfigNewArgs[] = {
    arg<48000>("sample_rate", kInt),
    arg<false>("stereo", kBool),
    arg<true>("application_voip", kBool),
    arg_none("bitrate_bps", &hint<"typing.Optional[builtins.int]">),
    arg<15>("packet_loss_perc", kInt),
    arg<0>("position_update_interval_ms", kInt),
};
constexpr ArgRecord kSampleRateArgs[] = {arg("sample_rate", kInt)};
constexpr MethodRecord kEncoderConfigMethods[] = {
    method("__new__", C, kEncoderConfigNewArgs, &hint<"JorvAudioEncoderConfig">, "Create a configuration."),
    method("voice_mono", S, kSampleRateArgs, &hint<"JorvAudioEncoderConfig">),
    method("music_stereo", S, kSampleRateArgs, &hint<"JorvAudioEncoderConfig">),
};
MethodBlockRecord encoder_config_block =
    method_block<ClassId::AudioEncoderConfig>("src/encoder", __LINE__, kEncoderConfigMethods);
const LinkMethodBlock link_encoder_config_block(encoder_config_block);

// ---- JorvAudioDecoderConfig ----

constexpr MemberRecord kDecoderConfigFields[] = {{"sample_rate", kInt, nullptr}, {"stereo", kBool, nullptr}};
ClassRecord decoder_config_class = class_record<ClassId::AudioDecoderConfig>(kDecoderConfigFields, kDecoderConfigFields);
const LinkClass link_decoder_config_class(decoder_config_class);

constexpr ArgRecord kDecoderConfigNewArgs[] = {arg<48000>("sample_rate", kInt), arg<false>("stereo", kBool)};
constexpr MethodRecord kDecoderConfigMethods[] = {
    method("__new__", C, kDecoderConfigNewArgs, &hint<"JorvAudioDecoderConfig">, "Create a configuration."),
};
MethodBlockRecord decoder_config_block =
    method_block<ClassId::AudioDecoderConfig>("src/decoder", __LINE__, kDecoderConfigMethods);
const LinkMethodBlock link_decoder_config_block(decoder_config_block);

// ---- JorvPosition ----

constexpr MemberRecord kPositionFields[] = {
    {"channel", kInt, nullptr}, {"x", kFloat, nullptr}, {"y", kFloat, nullptr}, {"z", kFloat, nullptr}};
ClassRecord position_class = class_record<ClassId::Position>(kPositionFields);
const LinkClass link_position_class(position_class);
constexpr MethodRecord kPositionMethods[] = {method("__repr__", I, kStr)};
MethodBlockRecord position_block = method_block<ClassId::Position>("src/decoder", __LINE__, kPositionMethods);
const LinkMethodBlock link_position_block(position_block);

// ---- JorvPipeline ----

ClassRecord pipeline_class = class_record<ClassId::Pipeline>();
const LinkClass link_pipeline_class(pipeline_class);

constexpr MemberRecord kPipelineGetters[] = {{"effect_count", kInt, nullptr}};
constexpr ArgRecord kInsertVadArgs[] = {arg("index", kInt), arg("config", &hint<"JorvVadConfig">)};
constexpr ArgRecord kInsertApmArgs[] = {arg("index", kInt), arg("playback_sample_rate", kInt),
                                        arg("playback_stereo", kBool), arg("config", &hint<"JorvApmConfig">)};
constexpr ArgRecord kInsertViArgs[] = {arg("index", kInt), arg("config", &hint<"JorvViConfig">)};
constexpr ArgRecord kApmPlaybackArgs[] = {arg("effect_id", kInt), arg("samples", kFloatSequence),
                                          arg("delay_ms", kInt)};
constexpr ArgRecord kSetVadArgs[] = {arg("effect_id", kInt), arg("config", &hint<"JorvVadConfig">)};
constexpr ArgRecord kSetApmArgs[] = {arg("effect_id", kInt), arg("config", &hint<"JorvApmConfig">)};
constexpr ArgRecord kSetViArgs[] = {arg("effect_id", kInt), arg("config", &hint<"JorvViConfig">)};
constexpr ArgRecord kEffectIdArgs[] = {arg("effect_id", kInt)};
constexpr ArgRecord kMoveArgs[] = {arg("effect_id", kInt), arg("new_index", kInt)};
constexpr ArgRecord kIndexArgs[] = {arg("index", kInt)};
constexpr MethodRecord kPipelineMethods[] = {
    method("insert_vad", I, kInsertVadArgs, kInt),
    method("insert_apm", I, kInsertApmArgs, kInt),
    method("insert_vi", I, kInsertViArgs, kInt),
    method("update_apm_playback", I, kApmPlaybackArgs, kNone),
    method("set_vad_config", I, kSetVadArgs, kNone),
    method("set_apm_config", I, kSetApmArgs, kNone),
    method("set_vi_config", I, kSetViArgs, kNone),
    method("get_effect_type", I, kEffectIdArgs, &hint<"JorvEffectType">),
    method("remove_effect", I, kEffectIdArgs, kNone),
    method("move_effect", I, kMoveArgs, kNone),
    method("get_effect_id", I, kIndexArgs, kInt),
    method("get_effect_index", I, kEffectIdArgs, kInt),
    method("dump", I, kStr),
};
MethodBlockRecord pipeline_block =
    method_block<ClassId::Pipeline>("src/pipeline", __LINE__, kPipelineMethods, kPipelineGetters);
const LinkMethodBlock link_pipeline_block(pipeline_block);

// ---- JorvVadConfig, JorvVadSensitivity ----

constexpr HintFn kOptionalSensitivity = &hint<"typing.Optional[JorvVadSensitivity]">;
constexpr MemberRecord kVadConfigFields[] = {{"voice_activity", kOptionalSensitivity, nullptr},
                                             {"volume_gate", kOptionalSensitivity, nullptr}};
ClassRecord vad_config_class = class_record<ClassId::VadConfig>(kVadConfigFields, kVadConfigFields);
const LinkClass link_vad_config_class(vad_config_class);
constexpr ArgRecord kVadConfigNewArgs[] = {arg_none("voice_activity", kOptionalSensitivity),
                                           arg_none("volume_gate", kOptionalSensitivity)};
constexpr MethodRecord kVadConfigMethods[] = {
    method("__new__", C, kVadConfigNewArgs, &hint<"JorvVadConfig">, "Create a configuration."),
    method("disabled", S, &hint<"JorvVadConfig">),
};
MethodBlockRecord vad_config_block = method_block<ClassId::VadConfig>("src/pipeline", __LINE__, kVadConfigMethods);
const LinkMethodBlock link_vad_config_block(vad_config_block);

constexpr MemberRecord kSensitivityFields[] = {{"attack_threshold", kFloat, nullptr},
                                               {"release_threshold", kFloat, nullptr}};
ClassRecord sensitivity_class = class_record<ClassId::VadSensitivity>(kSensitivityFields, kSensitivityFields);
const LinkClass link_sensitivity_class(sensitivity_class);
constexpr ArgRecord kSensitivityNewArgs[] = {arg<0.9f>("attack_threshold", kFloat),
                                             arg<0.8f>("release_threshold", kFloat)};
constexpr MethodRecord kSensitivityMethods[] = {
    method("__new__", C, kSensitivityNewArgs, &hint<"JorvVadSensitivity">),
};
MethodBlockRecord sensitivity_block =
    method_block<ClassId::VadSensitivity>("src/pipeline", __LINE__, kSensitivityMethods);
const LinkMethodBlock link_sensitivity_block(sensitivity_block);

// ---- JorvApmConfig and its enumerations ----

constexpr HintFn kNoiseLevel = &hint<"JorvNoiseSuppressionLevel">;
constexpr HintFn kGainVersion = &hint<"JorvGainControllerVersion">;
constexpr MemberRecord kApmConfigFields[] = {
    {"echo_canceller", kBool, nullptr},
    {"high_pass_filter", kBool, nullptr},
    {"transient_suppressor", kBool, nullptr},
    {"noise_suppression_level", kNoiseLevel, nullptr},
    {"gain_controller_version", kGainVersion, nullptr},
};
ClassRecord apm_config_class = class_record<ClassId::ApmConfig>(kApmConfigFields, kApmConfigFields);
const LinkClass link_apm_config_class(apm_config_class);
constexpr ArgRecord kApmConfigNewArgs[] = {
    arg<false>("echo_canceller", kBool),
    arg<false>("high_pass_filter", kBool),
    arg<false>("transient_suppressor", kBool),
    arg<mirk::audio::NoiseSuppressionLevel::None>("noise_suppression_level", kNoiseLevel),
    arg<mirk::audio::GainControllerVersion::None>("gain_controller_version", kGainVersion),
};
constexpr ArgRecord kLevelArgs[] = {arg("level", kNoiseLevel)};
constexpr MethodRecord kApmConfigMethods[] = {
    method("__new__", C, kApmConfigNewArgs, &hint<"JorvApmConfig">, "Create a configuration."),
    method("with_noise_suppression", S, kLevelArgs, &hint<"JorvApmConfig">),
};
MethodBlockRecord apm_config_block = method_block<ClassId::ApmConfig>("src/pipeline", __LINE__, kApmConfigMethods);
const LinkMethodBlock link_apm_config_block(apm_config_block);

constexpr VariantRecord kNoiseLevelVariants[] = {
    {"None", nullptr}, {"Low", nullptr}, {"Moderate", nullptr}, {"High", nullptr}, {"VeryHigh", nullptr}};
EnumRecord noise_level_enum = enum_record<ClassId::NoiseSuppressionLevel>(kNoiseLevelVariants);
const LinkEnum link_noise_level_enum(noise_level_enum);

constexpr VariantRecord kGainVersionVariants[] = {{"None", nullptr}, {"V1", nullptr}, {"V2", nullptr}};
EnumRecord gain_version_enum = enum_record<ClassId::GainControllerVersion>(kGainVersionVariants);
const LinkEnum link_gain_version_enum(gain_version_enum);

// ---- JorvViConfig ----

constexpr MemberRecord kViConfigFields[] = {{"enabled", kBool, nullptr}, {"attenuation_limit_db", kFloat, nullptr}};
ClassRecord vi_config_class = class_record<ClassId::ViConfig>(kViConfigFields, kViConfigFields);
const LinkClass link_vi_config_class(vi_config_class);
constexpr ArgRecord kViConfigNewArgs[] = {arg<true>("enabled", kBool), arg<100.0f>("attenuation_limit_db", kFloat)};
constexpr MethodRecord kViConfigMethods[] = {method("__new__", C, kViConfigNewArgs, &hint<"JorvViConfig">)};
MethodBlockRecord vi_config_block = method_block<ClassId::ViConfig>("src/pipeline", __LINE__, kViConfigMethods);
const LinkMethodBlock link_vi_config_block(vi_config_block);

// ---- JorvEffectType ----

constexpr VariantRecord kEffectTypeVariants[] = {
    {"Vad", nullptr}, {"Apm", nullptr}, {"Vi", nullptr}, {"Custom", nullptr}};
EnumRecord effect_type_enum = enum_record<ClassId::EffectType>(kEffectTypeVariants);
const LinkEnum link_effect_type_enum(effect_type_enum);

}  // namespace
}  // namespace jorv::stubs

// Type-stub records of the audio side: encoder, decoder, their configurations, positions, the pipeline
// and the effect configurations. The methods are declared beside their bodies (src/encoder, src/decoder,
// src/config, src/pipeline); here are the classes with their fields and the members that bind through type
// slots only. The enumerations' records are made from their tables (enum_records.cpp).
#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

// ---- JorvEncoder, JorvDecoder ----

ClassRecord encoder_class = class_record<ClassId::Encoder>();
const LinkClass link_encoder_class(encoder_class);

ClassRecord decoder_class = class_record<ClassId::Decoder>();
const LinkClass link_decoder_class(decoder_class);

// ---- JorvAudioEncoderConfig ----

constexpr MemberRecord kEncoderConfigFields[] = {
    {"sample_rate", kInt, nullptr},      {"stereo", kBool, nullptr},           {"application_voip", kBool, nullptr},
    {"bitrate_bps", kInt, nullptr},      {"packet_loss_perc", kInt, nullptr},
    {"position_update_interval_ms", kInt, nullptr},
};
ClassRecord encoder_config_class = class_record<ClassId::AudioEncoderConfig>(kEncoderConfigFields, kEncoderConfigFields);
const LinkClass link_encoder_config_class(encoder_config_class);

// ---- JorvAudioDecoderConfig ----

constexpr MemberRecord kDecoderConfigFields[] = {{"sample_rate", kInt, nullptr}, {"stereo", kBool, nullptr}};
ClassRecord decoder_config_class = class_record<ClassId::AudioDecoderConfig>(kDecoderConfigFields, kDecoderConfigFields);
const LinkClass link_decoder_config_class(decoder_config_class);

// ---- JorvPosition ----

constexpr MemberRecord kPositionFields[] = {
    {"channel", kInt, nullptr}, {"x", kFloat, nullptr}, {"y", kFloat, nullptr}, {"z", kFloat, nullptr}};
ClassRecord position_class = class_record<ClassId::Position>(kPositionFields);
const LinkClass link_position_class(position_class);
constexpr auto kPositionRepr = decl::slot("__repr__", kStr);
const decl::MethodBlock<ClassId::Position, kPositionRepr> position_block("src/decoder", __LINE__);

// ---- JorvPipeline ----

ClassRecord pipeline_class = class_record<ClassId::Pipeline>();
const LinkClass link_pipeline_class(pipeline_class);

// ---- JorvVadConfig, JorvVadSensitivity ----

constexpr HintFn kOptionalSensitivity = &hint<"typing.Optional[JorvVadSensitivity]">;
constexpr MemberRecord kVadConfigFields[] = {{"voice_activity", kOptionalSensitivity, nullptr},
                                             {"volume_gate", kOptionalSensitivity, nullptr}};
ClassRecord vad_config_class = class_record<ClassId::VadConfig>(kVadConfigFields, kVadConfigFields);
const LinkClass link_vad_config_class(vad_config_class);

constexpr MemberRecord kSensitivityFields[] = {{"attack_threshold", kFloat, nullptr},
                                               {"release_threshold", kFloat, nullptr}};
ClassRecord sensitivity_class = class_record<ClassId::VadSensitivity>(kSensitivityFields, kSensitivityFields);
const LinkClass link_sensitivity_class(sensitivity_class);

// ---- JorvApmConfig ----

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

// ---- JorvViConfig ----

constexpr MemberRecord kViConfigFields[] = {{"enabled", kBool, nullptr}, {"attenuation_limit_db", kFloat, nullptr}};
ClassRecord vi_config_class = class_record<ClassId::ViConfig>(kViConfigFields, kViConfigFields);
const LinkClass link_vi_config_class(vi_config_class);

}  // namespace
}  // namespace jorv::stubs

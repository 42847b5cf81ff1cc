// Type-stub records of the audio side: encoder, decoder, their configurations, positions, the pipeline
// and the effect configurations. The methods and properties are declared beside their bodies (src/encoder,
// src/decoder, src/config, src/pipeline); here are the classes. The enumerations' records are made from
// their tables (enum_records.cpp).
#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

// ---- JorvEncoder, JorvDecoder ----

ClassRecord encoder_class = class_record<ClassId::Encoder>();
const LinkClass link_encoder_class(encoder_class);

ClassRecord decoder_class = class_record<ClassId::Decoder>();
const LinkClass link_decoder_class(decoder_class);

// ---- JorvAudioEncoderConfig ----

ClassRecord encoder_config_class = class_record<ClassId::AudioEncoderConfig>();
const LinkClass link_encoder_config_class(encoder_config_class);

// ---- JorvAudioDecoderConfig ----

ClassRecord decoder_config_class = class_record<ClassId::AudioDecoderConfig>();
const LinkClass link_decoder_config_class(decoder_config_class);

// ---- JorvPosition ----

ClassRecord position_class = class_record<ClassId::Position>();
const LinkClass link_position_class(position_class);

// ---- JorvPipeline ----

ClassRecord pipeline_class = class_record<ClassId::Pipeline>();
const LinkClass link_pipeline_class(pipeline_class);

// ---- JorvVadConfig, JorvVadSensitivity ----

ClassRecord vad_config_class = class_record<ClassId::VadConfig>();
const LinkClass link_vad_config_class(vad_config_class);

ClassRecord sensitivity_class = class_record<ClassId::VadSensitivity>();
const LinkClass link_sensitivity_class(sensitivity_class);

// ---- JorvApmConfig ----

ClassRecord apm_config_class = class_record<ClassId::ApmConfig>();
const LinkClass link_apm_config_class(apm_config_class);

// ---- JorvViConfig ----

ClassRecord vi_config_class = class_record<ClassId::ViConfig>();
const LinkClass link_vi_config_class(vi_config_class);

}  // namespace
}  // namespace jorv::stubs

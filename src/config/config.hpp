// The six configuration value classes hold the plain structs of mirk/audio/config.hpp.
#pragma once

#include "mirk/audio/config.hpp"
#include "src/frame/convert.hpp"
#include "src/frame/enums.hpp"

namespace jorv {

JORV_NATIVE_CLASS(mirk::audio::AudioEncoderConfig, AudioEncoderConfig);
JORV_NATIVE_CLASS(mirk::audio::AudioDecoderConfig, AudioDecoderConfig);
JORV_NATIVE_CLASS(mirk::audio::SensitivityRange, VadSensitivity);
JORV_NATIVE_CLASS(mirk::audio::VadProcessorConfig, VadConfig);
JORV_NATIVE_CLASS(mirk::audio::ApmConfig, ApmConfig);
JORV_NATIVE_CLASS(mirk::audio::ViConfig, ViConfig);

}  // namespace jorv

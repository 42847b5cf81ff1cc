// JorvPipeline holds a mirk::audio::Pipeline, itself a shared handle on one effect chain: every JorvPipeline
// taken from an encoder or decoder edits that encoder's or decoder's chain. The members of each effect kind
// (insert_vad, set_apm_config, ...) live beside their effect and register on ClassBuilder<Pipeline>.
#pragma once

#include "mirk/audio/pipeline/pipeline.hpp"
#include "src/frame/convert.hpp"
#include "src/frame/error.hpp"

namespace jorv {

JORV_NATIVE_CLASS(mirk::audio::Pipeline, Pipeline);

// A chain operation's result as a member's result: the chain error becomes its exception.
template <class T>
PyResult<T> lift(mirk::audio::Pipeline::Result<T> r) {
  if (!r.ok()) return Err{pipeline_error_into_exception(r.error())};
  return std::move(r).value();
}

// JorvError with the text of an effect configuration error ("effect is not of type {}" or the chain
// error's text).
inline PyError effect_config_error_into_exception(const mirk::audio::EffectConfigError& e) {
  return PyError::jorv(e.display());
}

}  // namespace jorv

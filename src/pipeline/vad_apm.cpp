// JorvPipeline members of the voice-activity and audio-processing effects. Every body runs with the GIL
// released: it may wait for the chain's lock while the owner processes a block, and creating or
// feeding a processor takes a while.
#include <cstdint>
#include <vector>

#include "mirk/audio/apm_effect.hpp"
#include "mirk/audio/vad_effect.hpp"
#include "src/config/config.hpp"
#include "src/frame/binding.hpp"
#include "src/pipeline/effect_members.hpp"
#include "src/pipeline/pipeline.hpp"

namespace jorv {
namespace {

using mirk::audio::Pipeline;
using namespace pipeline_members;

// Config members return a ConfigResult, whose error type differs from the chain's. This turns that
// error into a JorvError carrying its text, and success into Unit.
PyVoid lift_config(Pipeline::ConfigResult<base::Unit> r) {
  if (!r.ok()) return Err{effect_config_error_into_exception(r.error())};
  return Unit{};
}

// Converts the Python-side ApmConfig into ApmSettings and packs it into the 64-bit form that
// insert_apm and set_apm_config take. It is called inside the lambdas, so this conversion also
// runs without the GIL.
std::uint64_t packed(const mirk::audio::ApmConfig& config) {
  return mirk::audio::ApmSettings::from_config(config).pack();
}

// Returns the new effect's ID at index. A failed insertion is raised through lift as the chain's
// error.
PyResult<std::uint32_t> insert_vad(Pipeline& self, std::uint64_t index, mirk::audio::VadProcessorConfig config) {
  return lift(without_interpreter([&] { return mirk::audio::insert_vad(self, index, config); }));
}

PyResult<std::uint32_t> insert_apm(Pipeline& self, std::uint64_t index, std::uint32_t playback_sample_rate,
                                   bool playback_stereo, mirk::audio::ApmConfig config) {
  return lift(without_interpreter(
      [&] { return mirk::audio::insert_apm(self, index, playback_sample_rate, playback_stereo, packed(config)); }));
}

// samples arrives as a vector already converted from Python, so the lambda reads no Python object
// while the interpreter is released.
PyVoid update_apm_playback(Pipeline& self, std::uint32_t effect_id, std::vector<float> samples,
                           std::uint64_t delay_ms) {
  return lift_config(
      without_interpreter([&] { return mirk::audio::update_apm_playback(self, effect_id, samples, delay_ms); }));
}

PyVoid set_vad_config(Pipeline& self, std::uint32_t effect_id, mirk::audio::VadProcessorConfig config) {
  return lift_config(without_interpreter([&] { return mirk::audio::set_vad_config(self, effect_id, config); }));
}

PyVoid set_apm_config(Pipeline& self, std::uint32_t effect_id, mirk::audio::ApmConfig config) {
  return lift_config(without_interpreter([&] { return mirk::audio::set_apm_config(self, effect_id, packed(config)); }));
}

// Registers the five VAD and APM members. Their declarations are the constants that pipeline_block
// also lists.
const Registration members([] {
  ClassBuilder<Pipeline> c;
  c.method<&insert_vad, kInsertVad>();
  c.method<&insert_apm, kInsertApm>();
  c.method<&update_apm_playback, kUpdateApmPlayback>();
  c.method<&set_vad_config, kSetVadConfig>();
  c.method<&set_apm_config, kSetApmConfig>();
});

}  // namespace
}  // namespace jorv

// JorvPipeline members of the voice-activity and audio-processing effects. Every body runs detached from
// the interpreter: it may wait for the chain's lock while the owner processes a block, and creating or
// feeding a processor takes a while.
#include <cstdint>
#include <vector>

#include "mirk/audio/apm_effect.hpp"
#include "mirk/audio/vad_effect.hpp"
#include "src/config/config.hpp"
#include "src/frame/binding.hpp"
#include "src/pipeline/pipeline.hpp"

namespace jorv {
namespace {

using mirk::audio::Pipeline;

PyVoid lift_config(Pipeline::ConfigResult<brenn::common::Unit> r) {
  if (!r.ok()) return Err{effect_config_error_into_exception(r.error())};
  return Unit{};
}

std::uint64_t packed(const mirk::audio::ApmConfig& config) {
  return mirk::audio::ApmSettings::from_config(config).pack();
}

PyResult<std::uint32_t> insert_vad(Pipeline& self, std::uint64_t index, mirk::audio::VadProcessorConfig config) {
  return lift(without_interpreter([&] { return mirk::audio::insert_vad(self, index, config); }));
}

PyResult<std::uint32_t> insert_apm(Pipeline& self, std::uint64_t index, std::uint32_t playback_sample_rate,
                                   bool playback_stereo, mirk::audio::ApmConfig config) {
  return lift(without_interpreter(
      [&] { return mirk::audio::insert_apm(self, index, playback_sample_rate, playback_stereo, packed(config)); }));
}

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

const Registration members([] {
  ClassBuilder<Pipeline> c;
  c.method<&insert_vad>("insert_vad",
                        "Insert a VAD effect at the specified index.\n\nArgs:\n    index: Position in the pipeline "
                        "(the effect count appends)\n    config: JorvVadConfig of the effect\n\nReturns:\n    The ID "
                        "of the new effect");
  c.method<&insert_apm>("insert_apm",
                        "Insert an APM effect at the specified index.\n\nArgs:\n    index: Position in the pipeline "
                        "(the effect count appends)\n    playback_sample_rate: Sample rate of the playback audio "
                        "passed to update_apm_playback\n    playback_stereo: Whether that playback audio is "
                        "interleaved stereo\n    config: JorvApmConfig of the effect\n\nReturns:\n    The ID of the "
                        "new effect");
  c.method<&update_apm_playback>(
      "update_apm_playback",
      "Feed playback audio into an APM effect for echo cancellation.\n\nCall it with the audio being played back "
      "on the local device, so that the echo canceller knows what to take out of the captured signal.\n\nArgs:\n"
      "    effect_id: ID of the APM effect\n    samples: Playback samples, interleaved in the sample rate and "
      "layout given to insert_apm\n    delay_ms: Estimated delay between playback and capture in milliseconds");
  c.method<&set_vad_config>("set_vad_config",
                            "Replace the configuration of a VAD effect.\n\nArgs:\n    effect_id: ID of the VAD "
                            "effect\n    config: The new JorvVadConfig");
  c.method<&set_apm_config>("set_apm_config",
                            "Replace the configuration of an APM effect.\n\nArgs:\n    effect_id: ID of the APM "
                            "effect\n    config: The new JorvApmConfig");
});

}  // namespace
}  // namespace jorv

// JorvPipeline members of the voice-isolation effect: insert_vi and set_vi_config.
#include <cstdint>

#include "mirk/audio/voice_isolation.hpp"
#include "src/config/config.hpp"
#include "src/frame/binding.hpp"
#include "src/pipeline/effect_members.hpp"
#include "src/pipeline/pipeline.hpp"

namespace jorv {
namespace {

using mirk::audio::Pipeline;
using mirk::audio::ViConfig;
using namespace pipeline_members;

PyResult<std::uint32_t> insert_vi(Pipeline& self, std::uint64_t index, ViConfig config) {
  // The first effect of the process loads the model (seconds): other Python threads keep running meanwhile.
  auto r = without_interpreter([&] { return mirk::audio::insert_vi(self, index, config.enabled, config.attenuation_limit_db); });
  if (!r.ok()) return Err{pipeline_error_into_exception(r.error())};
  return r.value();
}

PyVoid set_vi_config(Pipeline& self, std::uint32_t effect_id, ViConfig config) {
  auto r = mirk::audio::set_vi_config(self, effect_id, config.enabled, config.attenuation_limit_db);
  if (!r.ok()) return Err{effect_config_error_into_exception(r.error())};
  return Unit{};
}

const Registration members([] {
  ClassBuilder<Pipeline> c;
  c.method<&insert_vi, kInsertVi>();
  c.method<&set_vi_config, kSetViConfig>();
});

}  // namespace
}  // namespace jorv

// JorvPipeline: the kind-independent members (count, lookup, move, remove, dump).
#include "src/pipeline/pipeline.hpp"

#include <cstdint>

#include "src/frame/binding.hpp"
#include "src/frame/enums.hpp"

namespace jorv {
namespace {

using mirk::audio::Pipeline;

template <class T>
PyResult<T> lift(Pipeline::Result<T> r) {
  if (!r.ok()) return Err{pipeline_error_into_exception(r.error())};
  return std::move(r).value();
}

// Every member takes the chain's lock, which a block's pass holds for its whole run: the interpreter is
// let go first.
std::uint64_t effect_count(const Pipeline& self) {
  return without_interpreter([&] { return self.effect_count(); });
}

PyResult<mirk::audio::EffectType> get_effect_type(Pipeline& self, std::uint32_t effect_id) {
  return lift(without_interpreter([&] { return self.get_effect_type(effect_id); }));
}

PyVoid remove_effect(Pipeline& self, std::uint32_t effect_id) {
  auto r = without_interpreter([&] { return self.remove_effect(effect_id); });
  if (!r.ok()) return Err{pipeline_error_into_exception(r.error())};
  return Unit{};
}

PyVoid move_effect(Pipeline& self, std::uint32_t effect_id, std::uint64_t new_index) {
  auto r = without_interpreter([&] { return self.move_effect(effect_id, new_index); });
  if (!r.ok()) return Err{pipeline_error_into_exception(r.error())};
  return Unit{};
}

PyResult<std::uint32_t> get_effect_id(Pipeline& self, std::uint64_t index) {
  return lift(without_interpreter([&] { return self.get_effect_id(index); }));
}

PyResult<std::uint64_t> get_effect_index(Pipeline& self, std::uint32_t effect_id) {
  return lift(without_interpreter([&] { return self.get_effect_index(effect_id); }));
}

std::string dump(Pipeline& self) {
  return without_interpreter([&] { return brenn::common::json::to_string(self.dump()); });
}

const Registration members([] {
  ClassBuilder<Pipeline> c;
  c.getter<&effect_count>("effect_count", "Get the number of effects in the pipeline.");
  c.method<&get_effect_type>("get_effect_type",
                             "Get the type of an effect.\n\nArgs:\n    effect_id: ID of the effect\n\n"
                             "Returns:\n    The JorvEffectType of the effect");
  c.method<&remove_effect>("remove_effect",
                           "Remove an effect from the pipeline.\n\nArgs:\n    effect_id: ID of the effect to remove");
  c.method<&move_effect>("move_effect",
                         "Move an effect to a new position in the pipeline.\n\nArgs:\n    effect_id: ID of the "
                         "effect to move\n    new_index: Index in the current order in front of which the effect "
                         "is placed (the effect count moves it last)");
  c.method<&get_effect_id>("get_effect_id",
                           "Get the effect ID at a given index.\n\nArgs:\n    index: Position in the pipeline\n\n"
                           "Returns:\n    The ID of the effect at that position");
  c.method<&get_effect_index>("get_effect_index",
                              "Get the index of an effect by its ID.\n\nArgs:\n    effect_id: ID of the effect\n\n"
                              "Returns:\n    The position of the effect in the pipeline");
  c.method<&dump>("dump",
                  "Dump the pipeline configuration as a JSON string.\n\nReturns:\n    A JSON array with one object "
                  "per effect, in processing order");
});

}  // namespace
}  // namespace jorv

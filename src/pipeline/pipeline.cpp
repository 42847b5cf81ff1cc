// JorvPipeline: the kind-independent members (count, lookup, move, remove, dump).
#include "src/pipeline/pipeline.hpp"

#include <cstdint>

#include "src/frame/binding.hpp"
#include "src/frame/enums.hpp"
#include "src/pipeline/effect_members.hpp"

namespace jorv {
namespace {

using mirk::audio::Pipeline;
using namespace pipeline_members;

// Every member takes the chain's lock, which a block's pass holds for its whole run: the GIL is released
// first.
std::uint64_t effect_count(const Pipeline& self) {
  return without_interpreter([&] { return self.effect_count(); });
}

// The same constant names the method here, in the registration below and in pipeline_block, so the
// registered method and the stub listing cannot drift apart. It declares a single integer argument
// and an EffectType return.
constexpr auto kGetEffectType = decl::method(
    "get_effect_type",
    "Get the type of an effect.\n\nArgs:\n    effect_id: ID of the effect\n\nReturns:\n    The JorvEffectType of "
    "the effect",
    stubs::kClass<ClassId::EffectType>, decl::arg("effect_id", kInt));
PyResult<mirk::audio::EffectType> get_effect_type(Pipeline& self, std::uint32_t effect_id) {
  // lift turns a failing chain result into the chain error's exception. On success it yields the
  // effect's type.
  return lift(without_interpreter([&] { return self.get_effect_type(effect_id); }));
}

constexpr auto kRemoveEffect = decl::method(
    "remove_effect", "Remove an effect from the pipeline.\n\nArgs:\n    effect_id: ID of the effect to remove", kNone,
    decl::arg("effect_id", kInt));
PyVoid remove_effect(Pipeline& self, std::uint32_t effect_id) {
  // The chain's result carries no value, so lift does not apply. The error is converted by hand,
  // the same way lift does it.
  auto r = without_interpreter([&] { return self.remove_effect(effect_id); });
  if (!r.ok()) return Err{pipeline_error_into_exception(r.error())};
  return Unit{};
}

// new_index counts positions before the move. For example, with effects [A, B, C], moving A to
// index 3 (the count) places it last, giving [B, C, A]. Moving C to index 0 places it first.
constexpr auto kMoveEffect = decl::method(
    "move_effect",
    "Move an effect to a new position in the pipeline.\n\nArgs:\n    effect_id: ID of the effect to move\n"
    "    new_index: Index in the current order in front of which the effect is placed (the effect count moves it "
    "last)",
    kNone, decl::arg("effect_id", kInt), decl::arg("new_index", kInt));
PyVoid move_effect(Pipeline& self, std::uint32_t effect_id, std::uint64_t new_index) {
  // The chain does the reordering under its lock. Whatever error it returns is raised as the
  // pipeline's exception, just as in remove_effect.
  auto r = without_interpreter([&] { return self.move_effect(effect_id, new_index); });
  if (!r.ok()) return Err{pipeline_error_into_exception(r.error())};
  return Unit{};
}

constexpr auto kGetEffectId = decl::method(
    "get_effect_id",
    "Get the effect ID at a given index.\n\nArgs:\n    index: Position in the pipeline\n\nReturns:\n    The ID of "
    "the effect at that position",
    kInt, decl::arg("index", kInt));
// Maps a position to the ID there. get_effect_index below is its inverse, and any error the chain
// reports comes back through lift.
PyResult<std::uint32_t> get_effect_id(Pipeline& self, std::uint64_t index) {
  return lift(without_interpreter([&] { return self.get_effect_id(index); }));
}

constexpr auto kGetEffectIndex = decl::method(
    "get_effect_index",
    "Get the index of an effect by its ID.\n\nArgs:\n    effect_id: ID of the effect\n\nReturns:\n    The position "
    "of the effect in the pipeline",
    kInt, decl::arg("effect_id", kInt));
PyResult<std::uint64_t> get_effect_index(Pipeline& self, std::uint32_t effect_id) {
  return lift(without_interpreter([&] { return self.get_effect_index(effect_id); }));
}

constexpr auto kDump = decl::method(
    "dump",
    "Dump the pipeline configuration as a JSON string.\n\nReturns:\n    A JSON array with one object per effect, "
    "in processing order",
    stubs::kStr);
std::string dump(Pipeline& self) {
  // The JSON text is built inside the lambda too. This keeps serialisation of a long chain from
  // holding the GIL.
  return without_interpreter([&] { return base::json::to_string(self.dump()); });
}

// Only a getter is declared, so effect_count is read-only from Python.
constexpr auto kPipelineProperties =
    decl::properties(decl::getter<&effect_count>("effect_count", kInt, "Get the number of effects in the pipeline."));
// The class's methods in the order the stub lists them, the effect members' among them.
const decl::MethodBlock<ClassId::Pipeline, kInsertVad, kInsertApm, kInsertVi, kUpdateApmPlayback, kSetVadConfig,
                        kSetApmConfig, kSetViConfig, kGetEffectType, kRemoveEffect, kMoveEffect, kGetEffectId,
                        kGetEffectIndex, kDump>
    pipeline_block("src/pipeline", __LINE__, kPipelineProperties);

// Registers the kind-independent members on ClassBuilder<Pipeline>. The effect kinds register
// their own members in their own files against the same class.
const Registration members([] {
  ClassBuilder<Pipeline> c;
  c.properties(kPipelineProperties);
  c.method<&get_effect_type, kGetEffectType>();
  c.method<&remove_effect, kRemoveEffect>();
  c.method<&move_effect, kMoveEffect>();
  c.method<&get_effect_id, kGetEffectId>();
  c.method<&get_effect_index, kGetEffectIndex>();
  c.method<&dump, kDump>();
});

}  // namespace
}  // namespace jorv

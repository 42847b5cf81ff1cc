// Pipeline: the ordered chain of effects a block passes between the resampler and the codec.
//
// A Pipeline is a reference-counted handle; the encoder or decoder that made it and every JorvPipeline
// taken from it share one chain. One mutex guards the chain: each operation holds it from start to end, so
// a block's pass is never interleaved with an edit. An operation that ends with a Panic while holding the
// lock poisons the chain: from then on every operation reports "lock poisoned" (effect_count reports 0,
// dump panics).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mirk/audio/pipeline/effect.hpp"

namespace mirk::audio {

struct EffectEntry {
  std::uint32_t id;
  std::unique_ptr<Effect> effect;
};

class Pipeline {
 public:
  template <class T>
  using Result = base::Result<T, AudioError>;
  template <class T>
  using ConfigResult = base::Result<T, EffectConfigError>;
  using Unit = base::Unit;

  // An empty chain.
  Pipeline();

  // Inserts an effect created by the caller at `index` (index == length appends) and returns its new id.
  // On failure the effect is released.
  Result<std::uint32_t> insert(std::uint64_t index, std::unique_ptr<Effect> effect);
  // Moves an effect so that it ends up in front of the entry that stood at `new_index` before the move
  // (or last, for new_index == length).
  Result<Unit> move_effect(std::uint32_t id, std::uint64_t new_index);
  Result<Unit> remove_effect(std::uint32_t id);
  Result<std::uint32_t> get_effect_id(std::uint64_t index) const;
  Result<std::uint64_t> get_effect_index(std::uint32_t id) const;
  Result<EffectType> get_effect_type(std::uint32_t id) const;
  // Number of effects; 0 on a poisoned chain.
  std::uint64_t effect_count() const;

  // Runs `apply` on the first effect carrying `id`, under the chain's lock, when it is of kind `needed`.
  ConfigResult<Unit> configure(std::uint32_t id, EffectType needed, const std::function<void(Effect&)>& apply);

  // A JSON array with one object per effect, in chain order.
  base::json::Value dump() const;

  // Runs one block through every effect. Returns the block leaving the chain, or nothing when an effect
  // kept it back.
  Result<std::optional<AudioBlock>> process(AudioBlock block);

  // Handles on the same chain compare equal.
  friend bool operator==(const Pipeline& a, const Pipeline& b) { return a.shared_ == b.shared_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirk::audio

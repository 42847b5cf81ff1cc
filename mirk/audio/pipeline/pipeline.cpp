/*
 * Implements the effect chain as a vector of id-tagged effects behind one shared mutex. Every
 * operation takes a PoisonLock and checks for poison before touching the entries. Effects are
 * found by a linear scan on id, so a position is a vector index while an id stays fixed across
 * moves. process hands one optional slot from effect to effect. Once an effect empties it, only
 * Vad effects still run, which lets a holding stage release an earlier block later.
 */
#include "mirk/audio/pipeline/pipeline.hpp"

#include "base/panic.hpp"
#include "base/poison_mutex.hpp"
#include "base/thread_annotations.hpp"

namespace mirk::audio {

using base::Err;
namespace json = base::json;

// Held through shared_ptr so every copied Pipeline handle reaches the same mutex and entries.
struct Pipeline::Shared {
  // Poisoned when an operation leaves through an exception (an effect that throws mid-chain).
  mutable base::PoisonMutex mutex;
  std::vector<EffectEntry> entries JORV_GUARDED_BY(mutex);
};

namespace {

// Returns the first entry with a matching id, or end() when none has it.
std::vector<EffectEntry>::iterator find(std::vector<EffectEntry>& entries, std::uint32_t id) {
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->id == id) return it;
  return entries.end();
}

}  // namespace

Pipeline::Pipeline() : shared_(std::make_shared<Shared>()) {}

Pipeline::Result<std::uint32_t> Pipeline::insert(std::uint64_t index, std::unique_ptr<Effect> effect) {
  base::PoisonLock lock(shared_->mutex);
  if (lock.poisoned()) return Err{AudioError::lock_poisoned()};
  auto& entries = shared_->entries;
  // index == size is allowed and appends. The id is drawn only after this check, so a rejected
  // insert consumes none.
  if (index > entries.size()) return Err{AudioError::index_out_of_bounds("index", index, entries.size())};
  std::uint32_t id = new_effect_id();
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(index), EffectEntry{id, std::move(effect)});
  return id;
}

Pipeline::Result<Pipeline::Unit> Pipeline::move_effect(std::uint32_t id, std::uint64_t new_index) {
  base::PoisonLock lock(shared_->mutex);
  if (lock.poisoned()) return Err{AudioError::lock_poisoned()};
  auto& entries = shared_->entries;
  // The bound is checked before the id lookup. On an empty chain, new_index 0 passes and the call
  // then fails with effect-not-found.
  if (new_index > entries.size())
    return Err{AudioError::index_out_of_bounds("new_index", new_index, entries.size())};
  auto it = find(entries, id);
  if (it == entries.end()) return Err{AudioError::effect_not_found(id)};
  auto i = static_cast<std::uint64_t>(it - entries.begin());
  // new_index == i + 1 is a no-op as well: i = 1, new_index = 2 gives target 1 below.
  if (new_index == i) return Unit{};
  EffectEntry entry = std::move(*it);
  entries.erase(it);
  // Erasing shifts later entries down by one. Example: [A,B,C,D] with B (i = 1) moved to 3 becomes
  // [A,C,D] after the erase, then target 2 gives [A,C,B,D], with B in front of the old D.
  std::uint64_t target = new_index > i ? new_index - 1 : new_index;
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(target), std::move(entry));
  return Unit{};
}

Pipeline::Result<Pipeline::Unit> Pipeline::remove_effect(std::uint32_t id) {
  base::PoisonLock lock(shared_->mutex);
  if (lock.poisoned()) return Err{AudioError::lock_poisoned()};
  auto& entries = shared_->entries;
  auto it = find(entries, id);
  if (it == entries.end()) return Err{AudioError::effect_not_found(id)};
  entries.erase(it);  // releases the effect while the chain is still locked
  return Unit{};
}

Pipeline::Result<std::uint32_t> Pipeline::get_effect_id(std::uint64_t index) const {
  base::PoisonLock lock(shared_->mutex);
  if (lock.poisoned()) return Err{AudioError::lock_poisoned()};
  // Unlike insert, index == size is rejected here, because there is no entry at that index.
  if (index >= shared_->entries.size())
    return Err{AudioError::index_out_of_bounds("index", index, shared_->entries.size())};
  return shared_->entries[index].id;
}

Pipeline::Result<std::uint64_t> Pipeline::get_effect_index(std::uint32_t id) const {
  base::PoisonLock lock(shared_->mutex);
  if (lock.poisoned()) return Err{AudioError::lock_poisoned()};
  auto it = find(shared_->entries, id);
  if (it == shared_->entries.end()) return Err{AudioError::effect_not_found(id)};
  return static_cast<std::uint64_t>(it - shared_->entries.begin());
}

Pipeline::Result<EffectType> Pipeline::get_effect_type(std::uint32_t id) const {
  base::PoisonLock lock(shared_->mutex);
  if (lock.poisoned()) return Err{AudioError::lock_poisoned()};
  auto it = find(shared_->entries, id);
  if (it == shared_->entries.end()) return Err{AudioError::effect_not_found(id)};
  return it->effect->kind();
}

std::uint64_t Pipeline::effect_count() const {
  base::PoisonLock lock(shared_->mutex);
  // Poison is reported as an empty chain, since there is no error channel.
  if (lock.poisoned()) return 0;
  return shared_->entries.size();
}

Pipeline::ConfigResult<Pipeline::Unit> Pipeline::configure(std::uint32_t id, EffectType needed,
                                                           const std::function<void(Effect&)>& apply) {
  base::PoisonLock lock(shared_->mutex);
  if (lock.poisoned()) return Err{EffectConfigError(AudioError::lock_poisoned())};
  auto it = find(shared_->entries, id);
  if (it == shared_->entries.end()) return Err{EffectConfigError(AudioError::effect_not_found(id))};
  // The kind is checked before apply runs, so a mismatch never touches the effect.
  if (it->effect->kind() != needed) return Err{EffectConfigError::wrong_effect_type(needed)};
  // apply runs while the lock is held, so it must not call back into this pipeline.
  apply(*it->effect);
  return Unit{};
}

json::Value Pipeline::dump() const {
  base::PoisonLock lock(shared_->mutex);
  // The JSON return has no error channel, so poison ends in a panic.
  if (lock.poisoned()) base::panic("pipeline lock poisoned");
  json::Array out;
  out.reserve(shared_->entries.size());
  for (const auto& entry : shared_->entries) out.push_back(entry.effect->dump());
  return json::Value(std::move(out));
}

Pipeline::Result<std::optional<AudioBlock>> Pipeline::process(AudioBlock block) {
  base::PoisonLock lock(shared_->mutex);
  if (lock.poisoned()) return Err{AudioError::lock_poisoned()};
  // The block is moved through the slot and not copied. With no effects, the caller gets back the
  // same sample buffer.
  std::optional<AudioBlock> slot(std::move(block));
  for (auto& entry : shared_->entries) {
    // A Vad effect still runs with an empty slot, so it can release a block it held earlier. Other
    // effects see only real blocks.
    if (slot || entry.effect->kind() == EffectType::Vad) entry.effect->process(slot);
  }
  return slot;
}

}  // namespace mirk::audio

/*
 * Builds the pipeline's AudioError values and renders them and the configuration error as text; it
 * also draws effect ids from one generator shared by the whole process. Each factory fills only
 * the fields its kind uses, and display() reads those same fields back.
 */
#include "mirk/audio/pipeline/effect.hpp"

#include <string>

#include "base/thread_annotations.hpp"
#include "brenn/common/random.hpp"

namespace mirk::audio {

AudioError AudioError::index_out_of_bounds(const char* argument, std::uint64_t index, std::uint64_t max) {
  AudioError e;
  e.kind_ = Kind::IndexOutOfBounds;
  e.argument_ = argument;
  e.index_ = index;
  e.max_ = max;
  return e;
}

// The id is kept in index_, which effect_id() reads back.
AudioError AudioError::effect_not_found(std::uint32_t id) {
  AudioError e;
  e.kind_ = Kind::EffectNotFound;
  e.index_ = id;
  return e;
}

// A default-constructed error already has kind LockPoisoned, so no field needs setting.
AudioError AudioError::lock_poisoned() { return AudioError{}; }

AudioError AudioError::voice_isolation_initialization_failed(std::string reason) {
  AudioError e;
  e.kind_ = Kind::VoiceIsolationFailed;
  e.text_ = std::move(reason);
  return e;
}

// Shares its kind with the initialization failure. frame_size_ tells display() to report the
// model's size instead of a reason.
AudioError AudioError::voice_isolation_unexpected_frame_size(std::uint64_t model_frame_size) {
  AudioError e;
  e.kind_ = Kind::VoiceIsolationFailed;
  e.index_ = model_frame_size;
  e.frame_size_ = true;
  return e;
}

AudioError AudioError::invalid(std::string text) {
  AudioError e;
  e.kind_ = Kind::Invalid;
  e.text_ = std::move(text);
  return e;
}

std::string AudioError::display() const {
  switch (kind_) {
    case Kind::IndexOutOfBounds:
      return "index " + std::to_string(index_) + " out of bounds for " + argument_ + " (max: " + std::to_string(max_) + ")";
    case Kind::EffectNotFound:
      return "effect with id " + std::to_string(index_) + " not found";
    case Kind::LockPoisoned:
      return "lock poisoned";
    case Kind::VoiceIsolationFailed:
      if (frame_size_)
        return "voice isolation model expects " + std::to_string(index_) + " samples per frame, pipeline delivers 480";
      return "failed to initialize voice isolation (" + text_ + ")";
    case Kind::Invalid: return text_;
  }
  // Reached only for a kind value outside the enumerators.
  return "lock poisoned";
}

std::string EffectConfigError::display() const {
  // A wrong-kind error names the needed type; every other case defers to the wrapped AudioError.
  if (is_wrong_effect_type()) return "effect is not of type " + std::string(base::enum_name(needed_type()));
  return audio_error().display();
}

// The generator is seeded on the first draw under the mutex, so concurrent first calls seed it
// once. The lock covers only the draw. A drawn zero is discarded and the loop draws again, so 0 is
// never returned.
std::uint32_t new_effect_id() {
  static base::Mutex mutex;
  static std::optional<brenn::common::Lcg> generator JORV_GUARDED_BY(mutex);  // seeded on the first draw
  for (;;) {
    std::uint32_t value;
    {
      base::MutexLock lock(mutex);
      if (!generator) generator = brenn::common::lcg_seed();
      value = generator->next();
    }
    if (value != 0) return value;
  }
}

}  // namespace mirk::audio

// The effect interface of the effect chain, the effect ids and the error types of the audio pipeline.
//
// An effect is one stage of a chain (see pipeline.hpp). The chain owns its effects and calls them under
// its lock, one block at a time, on the thread of the encoder or decoder that owns the chain; edits and
// configuration changes arrive through the same lock from any thread, so an effect needs no lock of its
// own for its state.
//
// Plugging in a kind of effect:
//   * derive from Effect, return the kind from kind(), change blocks in process(), describe the state in
//     dump() (a JSON object carrying "type");
//   * insert it with Pipeline::insert(index, std::make_unique<MyEffect>(...)), creating it before the
//     call (creation runs without the chain's lock);
//   * reconfigure it with Pipeline::configure(id, EffectType::..., [&](Effect& e) {
//       static_cast<MyEffect&>(e).set_config(...); }), which finds the entry, checks its kind and runs the
//     function under the chain's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "mirk/audio/block.hpp"
#include "mirk/audio/config.hpp"

namespace mirk::audio {

// The error of the chain and its effects.
class AudioError {
 public:
  enum class Kind : std::uint8_t { IndexOutOfBounds, EffectNotFound, LockPoisoned, VoiceIsolationFailed, Invalid };

  static AudioError index_out_of_bounds(const char* argument, std::uint64_t index, std::uint64_t max);
  static AudioError effect_not_found(std::uint32_t id);
  static AudioError lock_poisoned();
  // The voice-isolation model could not be set up; `reason` says why.
  static AudioError voice_isolation_initialization_failed(std::string reason);
  // The voice-isolation model works on frames of another size than the pipeline's 480.
  static AudioError voice_isolation_unexpected_frame_size(std::uint64_t model_frame_size);
  // A setting outside its accepted range, or samples an effect refuses; `text` says which and why.
  static AudioError invalid(std::string text);

  Kind kind() const { return kind_; }
  std::string display() const;

  // Fields of the kinds that carry them.
  const char* argument() const { return argument_; }
  std::uint64_t index() const { return index_; }
  std::uint64_t max() const { return max_; }
  std::uint32_t effect_id() const { return static_cast<std::uint32_t>(index_); }

  friend bool operator==(const AudioError&, const AudioError&) = default;

 private:
  Kind kind_ = Kind::LockPoisoned;
  const char* argument_ = "";
  std::uint64_t index_ = 0;
  std::uint64_t max_ = 0;
  std::string text_;
  bool frame_size_ = false;
};

// The error of the per-kind configuration operations: a chain error, or an effect of the wrong kind.
class EffectConfigError {
 public:
  EffectConfigError(AudioError error) : v_(std::move(error)) {}  // NOLINT: implicit by design
  static EffectConfigError wrong_effect_type(EffectType needed) { return EffectConfigError(needed); }

  bool is_wrong_effect_type() const { return std::holds_alternative<EffectType>(v_); }
  EffectType needed_type() const { return std::get<EffectType>(v_); }
  const AudioError& audio_error() const { return std::get<AudioError>(v_); }
  // "effect is not of type {}" with the needed kind's name, or the chain error's text.
  std::string display() const;

 private:
  explicit EffectConfigError(EffectType needed) : v_(needed) {}
  std::variant<AudioError, EffectType> v_;
};

// One stage of an effect chain.
class Effect {
 public:
  virtual ~Effect() = default;

  virtual EffectType kind() const = 0;

  // One step of a chain pass. `slot` holds the block passing the chain; the effect changes it in place,
  // or (an effect that delays audio) takes it out and leaves another block or nothing. A voice-activity
  // effect is also called when an earlier stage left the slot empty; other kinds only with a block.
  // Effects never fail a block: a failing step logs a warning and lets the audio pass.
  virtual void process(std::optional<AudioBlock>& slot) = 0;

  // A JSON object describing the effect; it carries "type" ("vad", "apm" or "vi").
  virtual base::json::Value dump() const = 0;
};

// A fresh effect id from the process-wide generator: never 0, always below 2^31.
std::uint32_t new_effect_id();

}  // namespace mirk::audio

// The voice-activity effect: decides per 20 ms block whether the speaker is active (recurrent-network
// detector and/or volume gate, each with an attack and a release threshold), keeps the effect active for
// 15 blocks after the last voiced one, delays blocks by two while inactive so that a voice onset also
// releases the two blocks before it, and sets the silence flag of the blocks it passes on.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "mirk/audio/config.hpp"
#include "mirk/audio/pipeline/pipeline.hpp"
#include "voice_activity_detector/vad.hpp"

namespace mirk::audio {

class VadProcessor : public Effect {
 public:
  static constexpr std::uint64_t kHoldBlocks = 15;
  static constexpr std::size_t kDelayBlocks = 2;
  static constexpr float kDetectorScale = 32768.0f;
  static constexpr float kLevelFloor = 1.17549435e-38f;

  explicit VadProcessor(const VadProcessorConfig& config);

  void set_config(const VadProcessorConfig& config);
  const VadProcessorConfig& config() const { return config_; }

  // Analyses one block, queues it and updates the activity.
  void process_block(AudioBlock block);

  EffectType kind() const override { return EffectType::Vad; }
  void process(std::optional<AudioBlock>& slot) override;
  base::json::Value dump() const override;

  bool active() const { return active_; }
  std::uint64_t hold() const { return hold_; }
  std::size_t buffer_size() const { return queue_.size(); }

 private:
  void set_active(bool active);

  VadProcessorConfig config_;
  bool active_ = false;
  std::uint64_t hold_ = 0;
  std::deque<AudioBlock> queue_;
  std::unique_ptr<vad::RnnVad> detector_;
  float mono_[kBlockFrames] = {};
};

// The block level in dB (20 log10 of the RMS over both channels, floored at the smallest normal float).
float block_level_db(const AudioBlock& block);

// Debug form of a configuration, as the configuration events show it.
std::string debug_string(const VadProcessorConfig& config);

// The chain operations of this effect kind.
Pipeline::Result<std::uint32_t> insert_vad(Pipeline& pipeline, std::uint64_t index, const VadProcessorConfig& config);
Pipeline::ConfigResult<base::Unit> set_vad_config(Pipeline& pipeline, std::uint32_t id,
                                                  const VadProcessorConfig& config);

}  // namespace mirk::audio

/*
 * Implements the voice-activity effect. process_block builds a voiced verdict from the detector
 * probability and/or the block level against the attack or release threshold, queues the block and
 * moves the active state through the hold counter. process feeds in the slot's block and takes a
 * queued block back out. While inactive and the detector is configured, it keeps two blocks
 * queued, and it stamps is_silent from the activity at the time a block leaves. set_config
 * replaces the thresholds only, so activity, hold and queued blocks carry across.
 */
#include "mirk/audio/vad_effect.hpp"

#include <cmath>

#include "base/log.hpp"

namespace mirk::audio {

namespace json = base::json;
using base::Level;
using base::log;

namespace {

constexpr std::string_view kTarget = "mirk::audio::vad";

// Non-finite values get fixed spellings here, so the debug text shows NaN, inf or -inf rather than
// whatever format_f32 would make of them.
std::string debug_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return json::format_f32(v);
}

std::string debug_range(const std::optional<SensitivityRange>& range) {
  if (!range) return "None";
  return "Some(SensitivityRange { attack_threshold: " + debug_float(range->attack_threshold) +
         ", release_threshold: " + debug_float(range->release_threshold) + " })";
}

json::Value dump_range(const std::optional<SensitivityRange>& range) {
  if (!range) return json::Value(nullptr);
  return json::Object{{"attack_threshold", json::Value(static_cast<double>(range->attack_threshold))},
                      {"release_threshold", json::Value(static_cast<double>(range->release_threshold))}};
}

// Measure >= threshold; false when either is NaN.
bool reaches(float measure, float threshold) { return measure >= threshold; }

}  // namespace

std::string debug_string(const VadProcessorConfig& config) {
  return "VadProcessorConfig { voice_activity: " + debug_range(config.voice_activity) +
         ", volume_gate: " + debug_range(config.volume_gate) + " }";
}

// Averages over all kBlockSamples, both channels. The floor keeps log10 finite: an all-zero block
// gives 20*log10(1.1755e-38), about -758.6 dB, and a constant 0.1 gives -20 dB.
float block_level_db(const AudioBlock& block) {
  float sum = 0.0f;
  for (float s : block.samples) sum = std::fma(s, s, sum);
  const float rms = std::sqrt(sum / static_cast<float>(kBlockSamples));
  return 20.0f * std::log10(std::fmax(rms, VadProcessor::kLevelFloor));
}

VadProcessor::VadProcessor(const VadProcessorConfig& config) : config_(config) {
  if (base::log_enabled()) log(kTarget, Level::Debug, "initializing vad; " + debug_string(config_));
  detector_ = vad::RnnVad::create();
}

void VadProcessor::set_config(const VadProcessorConfig& config) {
  if (base::log_enabled()) log(kTarget, Level::Debug, "applying vad config; " + debug_string(config));
  config_ = config;
}

void VadProcessor::set_active(bool active) {
  active_ = active;
  if (base::log_enabled())
    log(kTarget, Level::Debug, std::string("vad processor state changed to ") + (active ? "active" : "inactive"));
}

void VadProcessor::process_block(AudioBlock block) {
  bool voiced = true;
  if (const auto& range = config_.voice_activity) {
    // Hysteresis: an inactive effect must reach the attack threshold, while an active one only
    // needs the release threshold to stay on.
    const float threshold = active_ ? range->release_threshold : range->attack_threshold;
    const float* s = block.data();
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      // Each frame's channel mean is scaled by kDetectorScale before it reaches the detector.
      const float m = (s[2 * i] + s[2 * i + 1]) * 0.5f * kDetectorScale;
      // A non-finite sample would poison the detector's filter for good; it counts as silence.
      mono_[i] = std::isfinite(m) ? m : 0.0f;
    }
    const float p1 = detector_->process_frame(std::span<const float>(mono_, vad::kFrameSize));
    const float p2 = detector_->process_frame(std::span<const float>(mono_ + vad::kFrameSize, vad::kFrameSize));
    // fmax ignores a NaN argument and the inner fmax floors at 0, so p is never NaN and never
    // below 0; a threshold of 0 is always reached.
    const float p = std::fmax(std::fmax(p1, 0.0f), p2);
    if (!reaches(p, threshold)) voiced = false;
  }
  block.trace();
  // Both sources must pass when both are set; either one failing clears voiced.
  if (const auto& range = config_.volume_gate) {
    const float threshold = active_ ? range->release_threshold : range->attack_threshold;
    if (!reaches(block_level_db(block), threshold)) voiced = false;
  }
  block.trace();
  queue_.push_back(std::move(block));

  // Each voiced block resets the hold to 15. After the last voiced block, 15 unvoiced blocks only
  // count it down, and the 16th turns the effect inactive.
  if (voiced) {
    if (!active_) set_active(true);
    hold_ = kHoldBlocks;
  } else if (active_) {
    if (hold_ > 0) {
      hold_ -= 1;
    } else {
      set_active(false);
    }
  }
}

void VadProcessor::process(std::optional<AudioBlock>& slot) {
  if (slot) {
    AudioBlock block = std::move(*slot);
    slot.reset();
    process_block(std::move(block));
  }
  // The two-block delay applies only while inactive with the detector set; a gate-only effect
  // releases the block at once.
  const std::size_t delay = (!active_ && config_.voice_activity) ? kDelayBlocks : 0;
  // At most one block leaves per call, so once two are queued each call with a block releases one,
  // and a call without a block can drain the queue.
  if (queue_.size() > delay) {
    AudioBlock out = std::move(queue_.front());
    queue_.pop_front();
    // The flag reflects activity at release time, so the two blocks queued before a voice onset
    // leave marked as voice.
    out.is_silent = !active_;
    slot.emplace(std::move(out));
  }
}

json::Value VadProcessor::dump() const {
  return json::Object{{"buffer_size", json::Value(static_cast<std::uint64_t>(queue_.size()))},
                      {"type", json::Value("vad")},
                      {"voice_activity", dump_range(config_.voice_activity)},
                      {"volume_gate", dump_range(config_.volume_gate)}};
}

Pipeline::Result<std::uint32_t> insert_vad(Pipeline& pipeline, std::uint64_t index, const VadProcessorConfig& config) {
  return pipeline.insert(index, std::make_unique<VadProcessor>(config));
}

Pipeline::ConfigResult<base::Unit> set_vad_config(Pipeline& pipeline, std::uint32_t id,
                                                  const VadProcessorConfig& config) {
  // The lambda runs only through configure with EffectType::Vad, which the static_cast depends on.
  return pipeline.configure(id, EffectType::Vad,
                            [&config](Effect& effect) { static_cast<VadProcessor&>(effect).set_config(config); });
}

}  // namespace mirk::audio

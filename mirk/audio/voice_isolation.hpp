// The voice-isolation effect: the DeepFilterNet speech enhancer on each block's mono mix.
//
// The enhancer model is loaded once per process and shared by every voice-isolation effect while one of
// them lives; each effect runs its own copy of the model's per-stream state. Each 20 ms stereo block is
// mixed down to mono, enhanced in two 480-sample hops and written back to both channels (30 ms later:
// the enhancer's own delay).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "mirk/audio/pipeline/effect.hpp"
#include "mirk/audio/pipeline/pipeline.hpp"
#include "speech_enhancer/model.hpp"

namespace mirk::audio {

// The process-wide loaded model, shared by all voice-isolation effects.
struct SharedEnhancerModel {
  base::Mutex mutex;
  enhancer::DfModel model JORV_GUARDED_BY(mutex);
};

class VoiceIsolationEffect : public Effect {
 public:
  static constexpr std::size_t kHop = 480;

  // Takes (or loads) the shared model and copies it for this effect. Runs without any chain lock; the
  // first effect of the process loads the model on the calling thread.
  static base::Result<std::unique_ptr<VoiceIsolationEffect>, AudioError> create(bool enabled,
                                                                                float attenuation_limit_db);

  EffectType kind() const override { return EffectType::Vi; }
  void process(std::optional<AudioBlock>& slot) override;
  base::json::Value dump() const override;

  void set_config(bool enabled, float attenuation_limit_db);

  bool enabled() const { return enabled_; }
  bool failed() const { return failed_; }
  float attenuation_limit_db() const { return attenuation_limit_db_; }
  const enhancer::DfModel& model() const { return model_; }

 private:
  VoiceIsolationEffect(enhancer::DfModel model, std::shared_ptr<SharedEnhancerModel> shared, bool enabled,
                       float limit);

  enhancer::DfModel model_;
  std::shared_ptr<SharedEnhancerModel> shared_;
  float attenuation_limit_db_;
  bool enabled_;
  bool failed_ = false;
  std::array<float, kHop> input_{};
  std::array<float, kHop> output_{};
};

// How many times the shared model has been loaded in this process (for tests and diagnostics).
std::uint64_t voice_isolation_model_loads();
// Whether a shared model is alive right now.
bool voice_isolation_model_loaded();

// The chain operations of this effect kind.
Pipeline::Result<std::uint32_t> insert_vi(Pipeline& pipeline, std::uint64_t index, bool enabled,
                                          float attenuation_limit_db);
Pipeline::ConfigResult<base::Unit> set_vi_config(Pipeline& pipeline, std::uint32_t id, bool enabled,
                                                 float attenuation_limit_db);

}  // namespace mirk::audio

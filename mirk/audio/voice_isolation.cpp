/*
 * Implements the voice-isolation effect. A process-wide slot holds a weak reference to the loaded
 * enhancer model, so the model stays loaded only while some effect holds its shared_ pointer.
 * create reuses or loads that model under the slot's mutex, then copies it under the model's own
 * mutex to give the effect a private per-stream state. process mixes each block's two hops to
 * mono, enhances them and writes the result to both channels. A processing or reset error sets
 * failed_, and audio then passes through unchanged. set_config can clear failed_ when the effect
 * is turned back on.
 */
#include "mirk/audio/voice_isolation.hpp"

#include <atomic>
#include <cmath>

#include "base/log.hpp"

namespace mirk::audio {

namespace json = base::json;
using base::Err;
using base::Level;

namespace {

constexpr std::string_view kTarget = "mirk::audio::voice_isolation";
constexpr float kDownmix = 1.4142135f;
constexpr float kUpmix = 0.70710677f;

// The loaded model while an effect holds it.
struct ModelSlot {
  base::Mutex mutex;
  // Weak, so the slot alone does not keep the model loaded; lock() returns null once every effect
  // holding it is gone.
  std::weak_ptr<SharedEnhancerModel> model JORV_GUARDED_BY(mutex);
};
// A function-local static is built on first use.
ModelSlot& model_slot() {
  static ModelSlot s;
  return s;
}
// Counts real loads, not reuses of a model already loaded.
std::atomic<std::uint64_t> g_loads{0};

enhancer::DfRunParams run_params() {
  enhancer::DfRunParams p;
  p.n_ch = 1;
  p.post_filter_strength = 0.02f;
  p.attenuation_limit_db = 100.0f;
  p.min_lsnr_db = -10.0f;
  p.max_lsnr_erb_db = 30.0f;
  p.max_lsnr_df_db = 20.0f;
  p.reduce_mask = enhancer::ReduceMask::Mean;
  p.use_post_filter = false;
  return p;
}

}  // namespace

std::uint64_t voice_isolation_model_loads() { return g_loads.load(); }

bool voice_isolation_model_loaded() {
  ModelSlot& s = model_slot();
  base::MutexLock lock(s.mutex);
  return !s.model.expired();
}

VoiceIsolationEffect::VoiceIsolationEffect(enhancer::DfModel model, std::shared_ptr<SharedEnhancerModel> shared,
                                           bool enabled, float limit)
    : model_(std::move(model)), shared_(std::move(shared)), attenuation_limit_db_(limit), enabled_(enabled) {}

base::Result<std::unique_ptr<VoiceIsolationEffect>, AudioError> VoiceIsolationEffect::create(
    bool enabled, float attenuation_limit_db) {
  std::shared_ptr<SharedEnhancerModel> shared;
  {
    // Held for the whole load, so a second creation waits and then finds the model.
    ModelSlot& s = model_slot();
    base::MutexLock lock(s.mutex);
    // lock() reuses a model that a living effect still holds; only when none is alive is a new one
    // loaded and counted.
    shared = s.model.lock();
    if (!shared) {
      auto made = enhancer::DfModel::create(enhancer::DfArchive::load_embedded(), run_params());
      if (!made.ok()) return Err{AudioError::voice_isolation_initialization_failed(made.error())};
      // process splits each block into exactly two kHop hops, so a model with any other hop size
      // is refused.
      if (made->hop_size() != kHop) return Err{AudioError::voice_isolation_unexpected_frame_size(made->hop_size())};
      shared.reset(new SharedEnhancerModel{{}, std::move(made).value()});
      s.model = shared;
      g_loads.fetch_add(1);
    }
  }
  std::optional<enhancer::DfModel> copy;
  {
    base::MutexLock lock(shared->mutex);
    // The copy is taken under the model's own mutex; the effect keeps `shared`, so the model stays
    // loaded as long as the effect lives.
    copy.emplace(shared->model);
  }
  // The limit is set on this effect's copy only; other effects keep their own.
  copy->set_attenuation_limit(attenuation_limit_db);
  return std::unique_ptr<VoiceIsolationEffect>(
      new VoiceIsolationEffect(std::move(*copy), std::move(shared), enabled, attenuation_limit_db));
}

void VoiceIsolationEffect::process(std::optional<AudioBlock>& slot_block) {
  // A disabled or failed effect leaves the block as it is.
  if (!slot_block || !enabled_ || failed_) return;
  float* s = slot_block->data();
  for (std::size_t half = 0; half < 2; ++half) {
    // The second hop starts kHop frames in, which is kHop*kChannels interleaved samples.
    float* frames = s + half * kHop * kChannels;
    for (std::size_t i = 0; i < kHop; ++i)
      input_[i] = (frames[2 * i] * kDownmix + frames[2 * i + 1] * kDownmix) * 0.5f;
    auto r = model_.process_frame(input_, output_);
    if (!r.ok()) {
      base::log(kTarget, Level::Warn, "voice isolation failed, passing audio through; " + r.error());
      // Sticky: later blocks pass through until set_config clears the flag. If the second hop
      // fails, the first hop of this block has already been rewritten.
      failed_ = true;
      return;
    }
    for (std::size_t i = 0; i < kHop; ++i) {
      float v = output_[i] * kUpmix;
      frames[2 * i] = v;
      frames[2 * i + 1] = v;
    }
  }
}

void VoiceIsolationEffect::set_config(bool enabled, float attenuation_limit_db) {
  // The model is reset only when going from disabled to enabled, so old stream state is not
  // carried over. Only a successful reset clears failed_, so recovering from a failure needs the
  // effect to be disabled and enabled again.
  if (enabled && !enabled_) {
    auto r = model_.reset();
    if (!r.ok()) {
      base::log(kTarget, Level::Warn, "voice isolation reset failed, passing audio through; " + r.error());
      failed_ = true;
    } else {
      failed_ = false;
    }
  }
  model_.set_attenuation_limit(attenuation_limit_db);
  attenuation_limit_db_ = attenuation_limit_db;
  enabled_ = enabled;
}

json::Value VoiceIsolationEffect::dump() const {
  // A non-finite limit is dumped as null, since JSON has no NaN or infinity.
  json::Value limit = std::isfinite(attenuation_limit_db_) ? json::Value(static_cast<double>(attenuation_limit_db_))
                                                           : json::Value(nullptr);
  return json::Object{{"attenuation_limit_db", std::move(limit)},
                      {"enabled", json::Value(enabled_)},
                      {"failed", json::Value(failed_)},
                      {"type", json::Value("vi")}};
}

Pipeline::Result<std::uint32_t> insert_vi(Pipeline& pipeline, std::uint64_t index, bool enabled,
                                          float attenuation_limit_db) {
  // The model is loaded before the chain is touched; a load failure returns without inserting
  // anything.
  auto effect = VoiceIsolationEffect::create(enabled, attenuation_limit_db);
  if (!effect.ok()) return Err{std::move(effect).error()};
  return pipeline.insert(index, std::move(effect).value());
}

Pipeline::ConfigResult<base::Unit> set_vi_config(Pipeline& pipeline, std::uint32_t id, bool enabled,
                                                 float attenuation_limit_db) {
  return pipeline.configure(id, EffectType::Vi, [&](Effect& effect) {
    static_cast<VoiceIsolationEffect&>(effect).set_config(enabled, attenuation_limit_db);
  });
}

}  // namespace mirk::audio

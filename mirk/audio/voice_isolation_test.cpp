/*
 * Tests VoiceIsolationEffect and the pipeline helpers around it. It checks how often the shared
 * enhancer model is loaded across pipelines, the configuration and JSON dump through insert_vi and
 * set_vi_config, and that the output matches a reference DfModel run on the mono mix. It also
 * checks that a disabled effect passes blocks through unchanged. Test input is a 180 Hz sine at 48
 * kHz plus seeded Gaussian noise, cut into interleaved stereo blocks of kBlockFrames frames.
 */
#include "mirk/audio/voice_isolation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/json.hpp"

namespace mirk::audio {
namespace {

// Frame i goes to samples 2i (left) and 2i+1 (right); both vectors need at least at + kBlockFrames
// samples.
AudioBlock block_of(const std::vector<float>& left, const std::vector<float>& right, size_t at) {
  AudioBlock b;
  for (size_t i = 0; i < kBlockFrames; ++i) {
    b.samples[2 * i] = left[at + i];
    b.samples[2 * i + 1] = right[at + i];
  }
  return b;
}

// Reproducible per seed: a sine of amplitude 0.3 plus noise with standard deviation 0.05.
std::vector<float> signal(size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(frames);
  for (size_t n = 0; n < frames; ++n)
    x[n] = 0.3f * std::sin(2.0f * static_cast<float>(M_PI) * 180.0f * n / 48000.0f) + noise(rng);
  return x;
}

std::unique_ptr<VoiceIsolationEffect> make(bool enabled = true, float limit = 100.0f) {
  auto e = VoiceIsolationEffect::create(enabled, limit);
  EXPECT_TRUE(e.ok());
  return std::move(e).value();
}

// Starts by asserting that no model is loaded, so earlier tests must have destroyed their effects.
// Loads are counted from the starting value: a second effect with other settings reuses the model,
// and removing one of two effects keeps it loaded. Removing the last one unloads it, so the next
// insert loads it again (loads + 2).
TEST(VoiceIsolation, ModelIsLoadedOnceSharedAndLoadedAgainAfterTheLastEffect) {
  ASSERT_FALSE(voice_isolation_model_loaded());
  auto loads = voice_isolation_model_loads();
  Pipeline a, b;
  auto id1 = insert_vi(a, 0, true, 100.0f);
  ASSERT_TRUE(id1.ok());
  EXPECT_EQ(voice_isolation_model_loads(), loads + 1);
  auto id2 = insert_vi(b, 0, false, 6.0f);
  ASSERT_TRUE(id2.ok());
  EXPECT_EQ(voice_isolation_model_loads(), loads + 1);
  ASSERT_TRUE(a.remove_effect(*id1).ok());
  EXPECT_TRUE(voice_isolation_model_loaded());
  ASSERT_TRUE(b.remove_effect(*id2).ok());
  EXPECT_FALSE(voice_isolation_model_loaded());
  auto id3 = insert_vi(a, 0, true, 100.0f);
  ASSERT_TRUE(id3.ok());
  EXPECT_EQ(voice_isolation_model_loads(), loads + 2);
  EXPECT_EQ(base::json::to_string(a.dump()),
            R"([{"attenuation_limit_db":100.0,"enabled":true,"failed":false,"type":"vi"}])");
}

TEST(VoiceIsolation, ConfigurationThroughTheChain) {
  Pipeline p;
  auto id = insert_vi(p, 0, true, 100.0f);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(set_vi_config(p, *id, false, 12.5f).ok());
  EXPECT_EQ(base::json::to_string(p.dump()),
            R"([{"attenuation_limit_db":12.5,"enabled":false,"failed":false,"type":"vi"}])");
  // Flipping the low bit gives an id that differs from the only one inserted.
  auto missing = set_vi_config(p, *id ^ 1, true, 1.0f);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "effect with id " + std::to_string(*id ^ 1) + " not found");
  // An infinite limit appears as null in the JSON dump.
  ASSERT_TRUE(set_vi_config(p, *id, true, INFINITY).ok());
  EXPECT_EQ(base::json::to_string(p.dump()),
            R"([{"attenuation_limit_db":null,"enabled":true,"failed":false,"type":"vi"}])");
}

TEST(VoiceIsolation, DefaultsApplyNoLimitAndEqualChannelsStayEqual) {
  auto e = make();
  EXPECT_FALSE(e->model().attenuation_mix().has_value());
  // The effect must equal the enhancer run on the mono mix x·√2, scaled back by 1/√2.
  enhancer::DfModel ref = e->model();
  auto x = signal(kBlockFrames * 10, 3);
  // The enhancer takes 480-sample frames, so each block is checked as two halves; this relies on
  // kBlockFrames being 960.
  std::vector<float> mono(480), out(480);
  for (size_t blk = 0; blk < 10; ++blk) {
    std::optional<AudioBlock> slot = block_of(x, x, blk * kBlockFrames);
    e->process(slot);
    ASSERT_TRUE(slot.has_value());
    for (size_t half = 0; half < 2; ++half) {
      for (size_t i = 0; i < 480; ++i) {
        float v = x[blk * kBlockFrames + half * 480 + i];
        // Mirrors the effect's downmix: each channel is scaled by √2 and the two are averaged, so
        // v = 0.1 on both channels gives about 0.1414.
        mono[i] = (v * 1.4142135f + v * 1.4142135f) * 0.5f;
      }
      ASSERT_TRUE(ref.process_frame(mono, out).ok());
      for (size_t i = 0; i < 480; ++i) {
        size_t f = half * 480 + i;
        ASSERT_EQ(slot->samples[2 * f], slot->samples[2 * f + 1]);
        // The check is exact, so the effect must use the same constants and order of operations,
        // scaling the result by 1/√2.
        ASSERT_EQ(slot->samples[2 * f], out[i] * 0.70710677f);
      }
    }
  }
}

TEST(VoiceIsolation, DisabledPassesUnchangedAndReEnablingStartsFresh) {
  auto e = make(false);
  auto fresh = make(true);
  auto l = signal(kBlockFrames * 6, 5), r = signal(kBlockFrames * 6, 6);
  for (size_t blk = 0; blk < 3; ++blk) {
    std::optional<AudioBlock> slot = block_of(l, r, blk * kBlockFrames);
    e->process(slot);
    AudioBlock want = block_of(l, r, blk * kBlockFrames);
    EXPECT_EQ(slot->samples, want.samples);
  }
  // Run the enabled effect for a while, disable and enable it: it must then match a fresh effect.
  e->set_config(true, 100.0f);
  // These blocks only build up enhancer state; their output is not checked.
  for (size_t blk = 0; blk < 3; ++blk) {
    std::optional<AudioBlock> slot = block_of(l, r, blk * kBlockFrames);
    e->process(slot);
  }
  // Disabling and then enabling must drop that state, so from block 3 on the output equals that of
  // an effect never used before.
  e->set_config(false, 100.0f);
  e->set_config(true, 100.0f);
  for (size_t blk = 3; blk < 6; ++blk) {
    std::optional<AudioBlock> a = block_of(l, r, blk * kBlockFrames);
    std::optional<AudioBlock> b = block_of(l, r, blk * kBlockFrames);
    e->process(a);
    fresh->process(b);
    EXPECT_EQ(a->samples, b->samples);
  }
  EXPECT_FALSE(e->failed());
}

}  // namespace
}  // namespace mirk::audio

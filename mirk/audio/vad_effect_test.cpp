/*
 * Tests the voice-activity effect through its public calls. The tests cover the two-block delay,
 * the gate's hysteresis and hold count, config without sources, NaN thresholds, a config change,
 * and the chain helpers. Events installs a log receiver, so the tests can check exactly which
 * state-change messages are logged. Blocks are marked by distinct sample values, so the tests can
 * tell which queued block came back out.
 */
#include "mirk/audio/vad_effect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace mirk::audio {
namespace {

namespace json = base::json;

// All samples equal rms, so the level equals rms; tag shifts only the first sample, to tell blocks
// apart.
AudioBlock block_with_rms(float rms, float tag = 0.0f) {
  AudioBlock b;
  for (auto& s : b.samples) s = rms;  // constant: RMS equals the value
  b.samples[0] = rms + tag;
  return b;
}

// Keeps the messages logged for the effect's target; the destructor removes the receiver so it
// cannot outlive `messages`.
struct Events {
  std::vector<std::string> messages;
  Events() {
    base::set_log_receiver([this](const base::LogEvent& e) {
      if (e.target == "mirk::audio::vad") messages.emplace_back(e.message);
    });
  }
  ~Events() { base::set_log_receiver({}); }
};

VadProcessorConfig gate_only(float attack, float release) {
  return VadProcessorConfig{std::nullopt, SensitivityRange{attack, release}};
}

TEST(VadEffect, DetectorDelaysTwoBlocks) {
  VadProcessor vad(VadProcessorConfig{});
  std::optional<AudioBlock> slot;
  for (int call = 1; call <= 5; ++call) {
    AudioBlock b;
    b.samples[1] = static_cast<float>(call) * 1e-6f;  // marks the block
    slot.emplace(std::move(b));
    vad.process(slot);
    // Calls 1 and 2 only fill the queue; from call 3 each call returns the block from two calls
    // earlier, still marked silent.
    if (call <= 2) {
      EXPECT_FALSE(slot.has_value()) << call;
    } else {
      ASSERT_TRUE(slot.has_value()) << call;
      EXPECT_EQ(slot->samples[1], static_cast<float>(call - 2) * 1e-6f);
      EXPECT_TRUE(slot->is_silent);
      // Created, then two stamps from the effect.
      EXPECT_EQ(slot->stamps.size(), 3u);
    }
    EXPECT_EQ(vad.buffer_size(), call == 1 ? 1u : 2u);
  }
  // A call without a block releases nothing while two are queued and the effect is inactive.
  slot.reset();
  vad.process(slot);
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(json::to_string(vad.dump()),
            R"({"buffer_size":2,"type":"vad","voice_activity":{"attack_threshold":0.8999999761581421,)"
            R"("release_threshold":0.800000011920929},"volume_gate":null})");
}

TEST(VadEffect, VolumeGateDecidesEachBlockAndHolds) {
  Events events;
  VadProcessor vad(gate_only(-40.0f, -50.0f));
  // An all-zero block reaches the level floor.
  EXPECT_NEAR(block_level_db(AudioBlock()), -758.6f, 0.1f);
  EXPECT_NEAR(block_level_db(block_with_rms(0.1f)), -20.0f, 1e-3f);

  std::optional<AudioBlock> slot(AudioBlock{});
  vad.process(slot);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->is_silent);
  EXPECT_FALSE(vad.active());

  slot.emplace(block_with_rms(0.1f));
  vad.process(slot);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->is_silent);
  EXPECT_TRUE(vad.active());

  // -45 dB: below the attack threshold but above the release threshold, so it keeps the effect active.
  slot.emplace(block_with_rms(std::pow(10.0f, -45.0f / 20.0f)));
  vad.process(slot);
  EXPECT_FALSE(slot->is_silent);
  EXPECT_EQ(vad.hold(), VadProcessor::kHoldBlocks);

  // 15 blocks below the release threshold keep it active, the 16th releases.
  for (int i = 1; i <= 15; ++i) {
    slot.emplace(AudioBlock{});
    vad.process(slot);
    EXPECT_FALSE(slot->is_silent) << i;
    EXPECT_TRUE(vad.active()) << i;
  }
  slot.emplace(AudioBlock{});
  vad.process(slot);
  EXPECT_TRUE(slot->is_silent);
  EXPECT_FALSE(vad.active());
  ASSERT_GE(events.messages.size(), 3u);
  EXPECT_EQ(events.messages[0], "initializing vad; VadProcessorConfig { voice_activity: None, volume_gate: "
                                "Some(SensitivityRange { attack_threshold: -40.0, release_threshold: -50.0 }) }");
  EXPECT_EQ(events.messages[1], "vad processor state changed to active");
  EXPECT_EQ(events.messages[2], "vad processor state changed to inactive");
  // State changes alone are logged, not each block: initialization, active, inactive.
  EXPECT_EQ(events.messages.size(), 3u);
}

TEST(VadEffect, NoSourcesPassEverythingAsVoice) {
  // With neither source set every block is voiced, so the effect turns active and even blocks
  // already flagged silent leave unflagged.
  VadProcessor vad(VadProcessorConfig::disabled());
  for (int i = 0; i < 3; ++i) {
    AudioBlock b;
    b.is_silent = true;
    std::optional<AudioBlock> slot(std::move(b));
    vad.process(slot);
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->is_silent);
  }
  EXPECT_TRUE(vad.active());
}

TEST(VadEffect, NanThresholdNeverActivates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN thresholds make every comparison false, so a loud block never activates either source.
  for (const auto& config : {gate_only(nan, nan), VadProcessorConfig{SensitivityRange{nan, nan}, std::nullopt}}) {
    VadProcessor vad(config);
    for (int i = 0; i < 6; ++i) {
      std::optional<AudioBlock> slot(block_with_rms(0.5f));
      vad.process(slot);
      EXPECT_FALSE(vad.active());
    }
    // The dump must stay valid JSON even with NaN thresholds.
    EXPECT_EQ(json::to_string(vad.dump()).find("NaN"), std::string::npos);
  }
  EXPECT_EQ(debug_string(gate_only(nan, -std::numeric_limits<float>::infinity())),
            "VadProcessorConfig { voice_activity: None, volume_gate: Some(SensitivityRange { attack_threshold: NaN, "
            "release_threshold: -inf }) }");
}

TEST(VadEffect, SetConfigKeepsStateAndQueue) {
  Events events;
  // A detector probability is never below 0 here, so a 0 threshold marks every block voiced.
  VadProcessor vad(VadProcessorConfig{SensitivityRange{0.0f, 0.0f}, std::nullopt});  // every block voiced
  std::optional<AudioBlock> slot;
  for (int i = 0; i < 4; ++i) {
    slot.emplace(block_with_rms(0.2f));
    vad.process(slot);
  }
  EXPECT_TRUE(vad.active());
  const auto queued = vad.buffer_size();
  events.messages.clear();
  vad.set_config(VadProcessorConfig{SensitivityRange{0.5f, 0.25f}, SensitivityRange{-30.0f, -60.0f}});
  EXPECT_EQ(vad.buffer_size(), queued);
  EXPECT_TRUE(vad.active());
  EXPECT_EQ(json::to_string(vad.dump()),
            R"({"buffer_size":)" + std::to_string(queued) +
                R"(,"type":"vad","voice_activity":{"attack_threshold":0.5,"release_threshold":0.25},)"
                R"("volume_gate":{"attack_threshold":-30.0,"release_threshold":-60.0}})");
  ASSERT_EQ(events.messages.size(), 1u);
  // rfind from position 0 checks only the message's beginning.
  EXPECT_EQ(events.messages[0].rfind("applying vad config; VadProcessorConfig { voice_activity: Some(", 0), 0u);
}

TEST(VadEffect, ChainOperations) {
  Pipeline p;
  auto id = insert_vad(p, 0, VadProcessorConfig{});
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(set_vad_config(p, *id, VadProcessorConfig::disabled()).ok());
  EXPECT_EQ(json::to_string(p.dump()), R"([{"buffer_size":0,"type":"vad","voice_activity":null,"volume_gate":null}])");
  // The looked-up id differs from the one inserted, so configure reports it missing.
  EXPECT_EQ(set_vad_config(p, *id + 1 == 0 ? 1 : (*id ^ 1), VadProcessorConfig{}).error().display(),
            "effect with id " + std::to_string(*id ^ 1) + " not found");
}

}  // namespace
}  // namespace mirk::audio

/*
 * Tests the Pipeline chain with small local effects. AddEffect changes sample 0 and counts its
 * calls, DelayEffect holds blocks back as a Vad stage, and PanicEffect panics on every block. fill
 * and order build a chain of known ids and read its order back through get_effect_id. The cases
 * cover the move index rules, errors that must leave the chain as it was, skipped effects after a
 * held block, poisoning seen through a second handle, the id range and uniqueness, and edits
 * racing with processing on another thread.
 */
#include "mirk/audio/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/panic.hpp"

namespace mirk::audio {
namespace {

namespace json = base::json;

// Adds `gain` to sample 0 of every block it sees; records how often it ran.
class AddEffect : public Effect {
 public:
  explicit AddEffect(float gain, EffectType kind = EffectType::Apm) : gain_(gain), kind_(kind) {}
  EffectType kind() const override { return kind_; }
  void process(std::optional<AudioBlock>& slot) override {
    ++calls;
    if (slot) slot->samples[0] += gain_;
  }
  json::Value dump() const override {
    return json::Object{{"type", json::Value("apm")}, {"gain", json::Value(gain_)}};
  }
  void set_gain(float g) { gain_ = g; }
  // Counts every call, including calls with an empty slot.
  // EffectsAfterAHoldingStageRunOnlyWithABlock reads it to show the chain skipped the effect.
  int calls = 0;

 private:
  float gain_;
  EffectType kind_;
};

// Holds every block back until it has two, then releases the oldest (like a delaying voice-activity stage).
class DelayEffect : public Effect {
 public:
  EffectType kind() const override { return EffectType::Vad; }
  // Keeps up to two blocks queued; the third arrival releases the first, so output trails input by
  // two blocks.
  void process(std::optional<AudioBlock>& slot) override {
    if (slot) queue_.push_back(std::move(*slot));
    slot.reset();
    if (queue_.size() > 2) {
      slot.emplace(std::move(queue_.front()));
      queue_.erase(queue_.begin());
    }
  }
  json::Value dump() const override { return json::Object{{"type", json::Value("vad")}}; }

 private:
  std::vector<AudioBlock> queue_;
};

class PanicEffect : public Effect {
 public:
  EffectType kind() const override { return EffectType::Vi; }
  void process(std::optional<AudioBlock>&) override { base::panic("broken"); }
  json::Value dump() const override { return json::Object{{"type", json::Value("vi")}}; }
};

// A chain of n gain effects with gains 1..n; returns their ids in order.
std::vector<std::uint32_t> fill(Pipeline& p, int n) {
  std::vector<std::uint32_t> ids;
  // Appends each new effect at index effect_count, so ids come back in chain order with gains 1 to
  // n.
  for (int i = 0; i < n; ++i) ids.push_back(p.insert(p.effect_count(), std::make_unique<AddEffect>(float(i + 1))).value());
  return ids;
}

std::vector<std::uint32_t> order(const Pipeline& p) {
  std::vector<std::uint32_t> ids;
  for (std::uint64_t i = 0; i < p.effect_count(); ++i) ids.push_back(p.get_effect_id(i).value());
  return ids;
}

TEST(Pipeline, MoveFollowsPreMoveIndexRules) {
  struct Case {
    int mover;  // index of the effect moved in [A, B, C, D]
    std::uint64_t new_index;
    std::vector<int> expected;
  };
  // new_index counts positions before the move: moving B to 3 lands it in front of D, while B to 1
  // or 2 changes nothing.
  const Case cases[] = {
      {1, 3, {0, 2, 1, 3}}, {1, 4, {0, 2, 3, 1}}, {1, 2, {0, 1, 2, 3}},
      {1, 1, {0, 1, 2, 3}}, {3, 0, {3, 0, 1, 2}}, {0, 4, {1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    Pipeline p;
    auto ids = fill(p, 4);
    ASSERT_TRUE(p.move_effect(ids[c.mover], c.new_index).ok());
    std::vector<std::uint32_t> want;
    for (int i : c.expected) want.push_back(ids[i]);
    EXPECT_EQ(order(p), want) << "moving " << c.mover << " to " << c.new_index;
  }
}

TEST(Pipeline, ErrorsLeaveTheChainUnchanged) {
  Pipeline p;
  auto ids = fill(p, 2);
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string text;
  };
  // new_effect_id never returns 0 (see IdsAreNonZero31BitAndDistinct), so 0 can stand for an id
  // that no effect has.
  std::uint32_t unknown = 0;  // never drawn
  const Case cases[] = {
      {"insert past end", [&] { return p.insert(3, std::make_unique<AddEffect>(9.f)).error().display(); },
       "index 3 out of bounds for index (max: 2)"},
      {"id at length", [&] { return p.get_effect_id(2).error().display(); }, "index 2 out of bounds for index (max: 2)"},
      {"move past end", [&] { return p.move_effect(ids[0], 3).error().display(); },
       "index 3 out of bounds for new_index (max: 2)"},
      {"move unknown", [&] { return p.move_effect(unknown, 0).error().display(); }, "effect with id 0 not found"},
      {"remove unknown", [&] { return p.remove_effect(unknown).error().display(); }, "effect with id 0 not found"},
      {"index of unknown", [&] { return p.get_effect_index(unknown).error().display(); }, "effect with id 0 not found"},
      {"type of unknown", [&] { return p.get_effect_type(unknown).error().display(); }, "effect with id 0 not found"},
      {"wrong kind", [&] {
         // FAIL inside apply makes the test fail if configure runs it despite the kind mismatch.
         return p.configure(ids[0], EffectType::Vad, [](Effect&) { FAIL(); }).error().display();
       }, "effect is not of type Vad"},
      {"configure unknown", [&] {
         return p.configure(unknown, EffectType::Apm, [](Effect&) { FAIL(); }).error().display();
       }, "effect with id 0 not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), c.text) << c.name;
    // After each failing call the order still matches the original ids, so no error path moved or
    // dropped an entry.
    EXPECT_EQ(order(p), ids) << c.name;
  }
}

TEST(Pipeline, MoveOnEmptyChainChecksIndexBeforeId) {
  Pipeline p;
  EXPECT_EQ(p.move_effect(7, 0).error().kind(), AudioError::Kind::EffectNotFound);
  EXPECT_EQ(p.move_effect(7, 1).error().display(), "index 1 out of bounds for new_index (max: 0)");
}

TEST(Pipeline, InsertRemoveAndConfigure) {
  Pipeline p;
  auto ids = fill(p, 3);
  auto front = p.insert(0, std::make_unique<AddEffect>(10.f)).value();
  EXPECT_EQ(p.get_effect_index(front).value(), 0u);
  EXPECT_EQ(p.get_effect_index(ids[2]).value(), 3u);
  ASSERT_TRUE(p.remove_effect(ids[1]).ok());
  EXPECT_EQ(order(p), (std::vector<std::uint32_t>{front, ids[0], ids[2]}));
  ASSERT_TRUE(p.configure(ids[2], EffectType::Apm, [](Effect& e) { static_cast<AddEffect&>(e).set_gain(100.f); }).ok());
  auto out = p.process(AudioBlock()).value();
  ASSERT_TRUE(out.has_value());
  // Chain order is 10, 1, then the reconfigured 100, all added to a zero sample: 111.
  EXPECT_EQ(out->samples[0], 10.f + 1.f + 100.f);
  EXPECT_EQ(json::to_string(Pipeline().dump()), "[]");
  EXPECT_EQ(json::to_string(p.dump()),
            R"([{"gain":10.0,"type":"apm"},{"gain":1.0,"type":"apm"},{"gain":100.0,"type":"apm"}])");
}

TEST(Pipeline, EffectsAfterAHoldingStageRunOnlyWithABlock) {
  Pipeline p;
  ASSERT_TRUE(p.insert(0, std::make_unique<DelayEffect>()).ok());
  auto* add = new AddEffect(1.f);
  ASSERT_TRUE(p.insert(1, std::unique_ptr<Effect>(add)).ok());
  for (int i = 0; i < 2; ++i) {
    AudioBlock b;
    b.samples[1] = float(i);
    // The DelayEffect holds both of the first two blocks, so the chain returns nothing.
    EXPECT_FALSE(p.process(std::move(b)).value().has_value());
  }
  // With the slot empty, the Apm effect after the Vad stage was skipped both times.
  EXPECT_EQ(add->calls, 0);
  AudioBlock b;
  b.samples[1] = 2.f;
  auto out = p.process(std::move(b)).value();
  ASSERT_TRUE(out.has_value());
  // samples[1] marks each block: the third call releases the block tagged 0.
  EXPECT_EQ(out->samples[1], 0.f);  // the oldest block leaves first
  EXPECT_EQ(add->calls, 1);
}

TEST(Pipeline, EmptyChainPassesTheSameBlock) {
  Pipeline p;
  AudioBlock b;
  const float* data = b.data();
  auto out = p.process(std::move(b)).value();
  ASSERT_TRUE(out.has_value());
  // Same data pointer: the block came through the chain without being copied.
  EXPECT_EQ(out->data(), data);
}

TEST(Pipeline, PanicInsideAnEffectPoisonsTheChain) {
  Pipeline p;
  auto ids = fill(p, 1);
  // A copy made before the panic shares the chain, so it observes the poison too.
  Pipeline other = p;  // a second handle sees the same poison
  ASSERT_TRUE(p.insert(1, std::make_unique<PanicEffect>()).ok());
  EXPECT_THROW((void)p.process(AudioBlock()), base::Panic);
  // The AddEffect and the PanicEffect are still in the chain, yet a poisoned chain reports 0.
  EXPECT_EQ(other.effect_count(), 0u);
  EXPECT_EQ(other.process(AudioBlock()).error().display(), "lock poisoned");
  EXPECT_EQ(other.get_effect_id(0).error().display(), "lock poisoned");
  EXPECT_EQ(other.configure(ids[0], EffectType::Apm, [](Effect&) {}).error().display(), "lock poisoned");
  EXPECT_THROW((void)other.dump(), base::Panic);
}

TEST(Pipeline, IdsAreNonZero31BitAndDistinct) {
  std::set<std::uint32_t> seen;
  // 20000 draws must all fall in [1, 2^31) and never repeat.
  for (int i = 0; i < 20000; ++i) {
    auto id = new_effect_id();
    ASSERT_GE(id, 1u);
    ASSERT_LT(id, 1u << 31);
    ASSERT_TRUE(seen.insert(id).second);
  }
}

TEST(Pipeline, ConcurrentEditsAndProcessing) {
  Pipeline p;
  // The editor thread gets its own handle on the same chain, so its edits and the processing below
  // contend for the one mutex.
  std::thread editor([q = p]() mutable {
    for (int i = 0; i < 500; ++i) {
      auto id = q.insert(0, std::make_unique<AddEffect>(0.f)).value();
      ASSERT_TRUE(q.move_effect(id, q.effect_count()).ok());
      ASSERT_TRUE(q.remove_effect(id).ok());
    }
  });
  // Every inserted effect adds 0 and never holds a block, so each pass returns a block whatever
  // the chain holds at that moment.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(p.process(AudioBlock()).value().has_value());
  editor.join();
  // Each iteration removes the effect it inserted, so the chain ends empty.
  EXPECT_EQ(p.effect_count(), 0u);
}

}  // namespace
}  // namespace mirk::audio

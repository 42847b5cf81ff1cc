/*
 * Checks ReplayWindow by feeding it counters and comparing each accept or refuse result and the
 * start() that follows. The cases are the ordered window of size 0, sliding and resetting the
 * 32-slot window, and shuffled runs of 32 counters from a moved base. Further cases check that a
 * refusal changes nothing and that the top counter stays refused.
 */
#include "mirk/crypto/anti_replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

using mirk::crypto::ReplayWindow;

namespace {

// One expected outcome: whether check accepts the counter, and the value of start() right after.
struct Step {
  std::uint32_t counter;
  bool accepted;
  std::uint32_t start_after;
};

void run(ReplayWindow& w, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    EXPECT_EQ(w.check(s.counter), s.accepted) << "counter " << s.counter;
    EXPECT_EQ(w.start(), s.start_after) << "after counter " << s.counter;
  }
}

}  // namespace

TEST(ReplayWindow, OrderedWindowAcceptsOnlyIncreasingCounters) {
  ReplayWindow w(0);
  // Size 0 resets on each accepted counter, so start becomes counter + 1 and anything at or below
  // it is refused.
  run(w, {{1, true, 2}, {3, true, 4}, {3, false, 4}, {2, false, 4}, {4, true, 5}, {0, false, 5}});
}

TEST(ReplayWindow, DatagramWindowExamples) {
  {
    ReplayWindow w(32);
    // Counter 5 is marked ahead without moving start; once 1 to 4 have arrived, start skips over 5
    // to 6.
    run(w, {{5, true, 1}, {1, true, 2}, {1, false, 2}, {2, true, 3}, {3, true, 4}, {4, true, 6}});
  }
  {
    // d = 39: slides by 8; 1..8 count as seen from then on.
    ReplayWindow w(32);
    run(w, {{40, true, 9}, {8, false, 9}, {1, false, 9}, {9, true, 10}, {39, true, 10}, {39, false, 10}});
  }
  {
    // d = 99 >= 64: reset.
    ReplayWindow w(32);
    run(w, {{100, true, 101}, {99, false, 101}, {101, true, 102}});
  }
  {
    ReplayWindow w(32);
    EXPECT_FALSE(w.check(0));
    EXPECT_EQ(w.start(), 1u);
  }
}

TEST(ReplayWindow, ThirtyTwoConsecutiveCountersInAnyOrderAcceptedOnce) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    ReplayWindow w(32);
    // Move the window somewhere first so that the ring position is not 0.
    const std::uint32_t base = 1 + static_cast<std::uint32_t>(round) * 13;
    for (std::uint32_t c = 1; c < base; ++c) ASSERT_TRUE(w.check(c));
    std::vector<std::uint32_t> counters(32);
    std::iota(counters.begin(), counters.end(), base);
    std::shuffle(counters.begin(), counters.end(), rng);
    for (auto c : counters) EXPECT_TRUE(w.check(c)) << c;
    for (auto c : counters) EXPECT_FALSE(w.check(c)) << c;
    // The 32 accepted counters fill consecutive slots, so start lands right after the run.
    EXPECT_EQ(w.start(), base + 32);
  }
}

TEST(ReplayWindow, RefusalLeavesWindowUnchanged) {
  ReplayWindow w(32);
  ASSERT_TRUE(w.check(3));
  ASSERT_FALSE(w.check(3));
  EXPECT_EQ(w.start(), 1u);
  EXPECT_TRUE(w.check(1));
  EXPECT_TRUE(w.check(2));
  EXPECT_EQ(w.start(), 4u);  // moved over 3, which stayed marked
}

TEST(ReplayWindow, TopCounterRefusedSoTheWindowNeverWraps) {
  for (std::size_t size : {std::size_t{0}, std::size_t{32}}) {
    ReplayWindow w(size);
    EXPECT_FALSE(w.check(0xFFFFFFFFu));
    EXPECT_EQ(w.start(), 1u);
    // Accepting 0xFFFFFFFE moves start to 0xFFFFFFFF, the one counter that is never accepted.
    EXPECT_TRUE(w.check(0xFFFFFFFEu));
    EXPECT_EQ(w.start(), 0xFFFFFFFFu);
    EXPECT_FALSE(w.check(0xFFFFFFFFu));
    // Old counters stay refused: the window did not wrap around to 0.
    EXPECT_FALSE(w.check(1));
    EXPECT_FALSE(w.check(0xFFFFFFFEu));
  }
}

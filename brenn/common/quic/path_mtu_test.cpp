// What lowers the path's packet size and what runs discovery again: packets' fates as loss recovery gives
// them, PTOs, refused sends, and the raise timer.
#include "brenn/common/quic/path_mtu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brenn::common::quic {
namespace {

constexpr std::size_t kLarge = 1444;
constexpr std::size_t kSmall = 150;
constexpr std::uint64_t kS = 1'000'000'000;
using Step = PathMtu::Step;

// One detection: the packets acknowledged and lost in it (number, size), then what settle() says.
struct Fate {
  std::int64_t pkt;
  std::size_t size;
  bool lost;
};
struct Detection {
  std::vector<Fate> fates;
  Step expected;
};
struct Case {
  const char* name;
  std::vector<Detection> detections;
};

TEST(PathMtu, LargePacketsLostWhileSmallerAreAcknowledgedFallBack) {
  const std::vector<Case> cases = {
      {"three large lost, smaller acknowledged after them",
       {{{{10, kSmall, false}, {1, kLarge, true}, {2, kLarge, true}, {3, kLarge, true}}, Step::FallBack}}},
      {"large lost over several detections",
       {{{{4, kSmall, false}, {1, kLarge, true}}, Step::None},
        {{{8, kSmall, false}, {5, kLarge, true}}, Step::None},
        {{{12, kSmall, false}, {9, kLarge, true}}, Step::FallBack}}},
      {"a large packet sent after the losses was acknowledged: congestion, not the size",
       {{{{1, kLarge, true}, {2, kLarge, true}}, Step::None},
        {{{6, kLarge, false}}, Step::None},
        {{{7, kLarge, true}}, Step::None}}},
      {"losses older than an acknowledged large packet count for nothing",
       {{{{9, kLarge, false}, {1, kLarge, true}, {2, kLarge, true}, {3, kLarge, true}}, Step::None}}},
      {"smaller packets lost with the large ones: an outage or congestion",
       {{{{1, kLarge, true}, {2, kSmall, true}, {3, kLarge, true}, {4, kLarge, true}}, Step::None}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathMtu path;
    for (const Detection& d : c.detections) {
      for (const Fate& f : d.fates) {
        if (f.lost) {
          path.lost(f.pkt, f.size);
        } else {
          path.acked(f.pkt, f.size);
        }
      }
      EXPECT_EQ(path.settle(false, kLarge, false, 0), d.expected);
    }
  }
}

TEST(PathMtu, ProbeTimeOutWithOnlyLargePacketsInFlightFallsBackOnceAtTheLargerSize) {
  PathMtu path;
  EXPECT_EQ(path.settle(false, kLarge, false, 0), Step::None);
  EXPECT_EQ(path.settle(true, kLarge, false, 0), Step::FallBack);
  path.fell_back(100);
  // At the base already: nothing lower to go to, and the old packets' losses count for nothing.
  for (std::int64_t p = 90; p < 100; ++p) path.lost(p, kLarge);
  EXPECT_EQ(path.settle(true, PathMtu::kBase, false, 0), Step::None);
}

TEST(PathMtu, RefusedSendsFallBackUnlessAProbeWasRefused) {
  PathMtu path;
  EXPECT_EQ(path.refused(kLarge, kLarge), Step::FallBack);
  EXPECT_EQ(path.refused(1406, 1232), Step::None);  // a PMTU probe above the size in use
  EXPECT_EQ(path.refused(PathMtu::kBase, PathMtu::kBase), Step::None);
}

TEST(PathMtu, DiscoveryRunsOnceTheBaseIsConfirmedAndAgainAfterEverySearch) {
  PathMtu path;
  path.fell_back(100);
  path.acked(99, kSmall);  // sent before the fall back: confirms nothing
  EXPECT_EQ(path.settle(false, PathMtu::kBase, false, 1 * kS), Step::None);
  path.acked(100, kSmall);
  EXPECT_EQ(path.settle(false, PathMtu::kBase, false, 1 * kS), Step::Search);
  EXPECT_EQ(path.settle(false, PathMtu::kBase, true, 2 * kS), Step::None);  // searching
  EXPECT_EQ(path.settle(false, PathMtu::kBase, false, 5 * kS), Step::None);  // over: the raise timer starts
  EXPECT_FALSE(path.raise_due(5 * kS + PathMtu::kRaiseIntervalNs - 1));
  EXPECT_TRUE(path.raise_due(5 * kS + PathMtu::kRaiseIntervalNs));
  EXPECT_EQ(path.settle(false, PathMtu::kBase, false, 5 * kS + PathMtu::kRaiseIntervalNs), Step::Search);
  // A search that found nothing to probe ended at once: the timer starts again.
  EXPECT_EQ(path.settle(false, kLarge, false, 70 * kS), Step::None);
  EXPECT_TRUE(path.raise_due(70 * kS + PathMtu::kRaiseIntervalNs));
}

}  // namespace
}  // namespace brenn::common::quic

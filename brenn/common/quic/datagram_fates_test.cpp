// The fates of datagrams that left in packets: each counted once, acknowledged or lost, however the
// transport's reports come (late acknowledgements of packets declared lost, repeats, reports after the end).
#include "brenn/common/quic/datagram_fates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brenn::common::quic {
namespace {

std::vector<std::uint64_t> send(DatagramFates& f, int n) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(f.next_id());
    f.sent();
  }
  return ids;
}

TEST(DatagramFates, EachDatagramIsCountedOnceAcknowledgedOrLost) {
  DatagramFates f;
  const auto ids = send(f, 5);
  f.acknowledged(ids[0]);
  f.lost(ids[1]);
  f.lost(ids[1]);          // a repeat
  f.acknowledged(ids[0]);  // a repeat
  f.lost(ids[0]);          // acknowledged stays acknowledged
  f.acknowledged(ids[2]);
  f.acknowledged(ids[1]);  // declared lost, then acknowledged after all: only late
  EXPECT_EQ(f.acknowledged_count(), 3u);
  EXPECT_EQ(f.lost_count(), 0u);
  f.lost(ids[3]);
  f.acknowledged(999);  // never sent
  // The connection ends with one in flight: lost, and nothing after the end counts.
  f.end();
  EXPECT_EQ(f.lost_count(), 2u);
  f.acknowledged(ids[4]);
  f.acknowledged(ids[3]);
  send(f, 2);
  f.end();
  EXPECT_EQ(f.acknowledged_count(), 3u);
  EXPECT_EQ(f.lost_count(), 2u);
}

TEST(DatagramFates, LostIdsAreRememberedForLateAcknowledgementsWithinABound) {
  DatagramFates f;
  const auto first = send(f, 1)[0];
  f.lost(first);
  const auto later = send(f, static_cast<int>(DatagramFates::kRemembered) - 10);
  for (auto id : later) f.acknowledged(id);
  // Held for a late acknowledgement while the bound lets it.
  EXPECT_EQ(f.lost_count(), 1u);
  f.acknowledged(first);
  EXPECT_EQ(f.lost_count(), 0u);
  EXPECT_EQ(f.acknowledged_count(), DatagramFates::kRemembered - 9);

  DatagramFates g;
  const auto old = send(g, 1)[0];
  g.lost(old);
  const auto many = send(g, static_cast<int>(DatagramFates::kRemembered) + 10);
  for (auto id : many) g.lost(id);
  g.acknowledged(old);  // forgotten: past the bound it stays lost
  EXPECT_EQ(g.lost_count(), DatagramFates::kRemembered + 11);
  EXPECT_EQ(g.acknowledged_count(), 0u);
}

}  // namespace
}  // namespace brenn::common::quic

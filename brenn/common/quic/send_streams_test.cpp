// The send streams' turn order and accounting, driven as the flush drives them: next() gives a turn, the
// transport's outcome is fed back with written().
#include "brenn/common/quic/send_streams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "brenn/common/quic/remote_uni_credit.hpp"

namespace brenn::common::quic {
namespace {

using Status = Ngtcp2Adapter::WriteStatus;

const std::vector<std::uint8_t> kBytes(100, 7);

// The transport takes `n` bytes of the turn into a packet (status) and reports it.
Ngtcp2Adapter::WriteOutcome outcome(Status status, std::int64_t consumed) {
  Ngtcp2Adapter::WriteOutcome out;
  out.status = status;
  out.consumed = consumed;
  return out;
}

// Client-initiated bidirectional streams: 0, 4, 8, ...
std::int64_t stream(int i) { return 4 * i; }

TEST(SendStreams, HigherPriorityFirstAndEqualPrioritiesTakeTurnsOnePacketEach) {
  SendStreams s;
  for (int i = 0; i < 3; ++i) {
    s.open(stream(i));
    ASSERT_TRUE(s.write(stream(i), kBytes, false).ok());
  }
  s.set_priority(stream(2), 1);
  std::vector<std::int64_t> order;
  for (int packet = 0; packet < 5; ++packet) {
    auto turn = s.next();
    ASSERT_TRUE(turn);
    order.push_back(turn->id);
    // Half of what is left goes out; the stream stays in its level and goes to its back.
    s.written(*turn, outcome(Status::Packet, 50));
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{stream(2), stream(2), stream(0), stream(1), stream(0)}));
}

TEST(SendStreams, BlockedStreamWaitsForCreditAndFinGoesWithTheLastBytes) {
  SendStreams s;
  s.open(stream(0));
  s.open(stream(1));
  ASSERT_TRUE(s.write(stream(0), kBytes, true).ok());
  ASSERT_TRUE(s.write(stream(1), kBytes, false).ok());
  auto turn = s.next();
  ASSERT_EQ(turn->id, stream(0));
  EXPECT_TRUE(turn->fin);
  s.written(*turn, outcome(Status::StreamBlocked, -1));
  EXPECT_EQ(s.next()->id, stream(1));  // the blocked stream is passed over
  EXPECT_TRUE(s.credited(stream(0)));
  EXPECT_FALSE(s.credited(stream(0)));  // no longer blocked
  s.written(*s.next(), outcome(Status::Packet, 100));  // stream 1 drained
  turn = s.next();
  ASSERT_EQ(turn->id, stream(0));
  s.written(*turn, outcome(Status::Packet, 100));
  EXPECT_FALSE(s.next());  // all sent, FIN included
  EXPECT_FALSE(s.settled());  // nothing acknowledged yet
  EXPECT_EQ(s.buffered(), 200u);
  EXPECT_TRUE(s.acked(stream(0), 0, 100));
  EXPECT_TRUE(s.acked(stream(1), 0, 60));
  EXPECT_EQ(s.buffered(), 40u);
  EXPECT_EQ(s.unacked_bytes(stream(1)), 40u);
  s.reset(stream(1));  // nothing of a reset stream is owed any more
  EXPECT_EQ(s.buffered(), 0u);
  EXPECT_TRUE(s.settled());
  EXPECT_FALSE(s.write(stream(1), kBytes, false).ok());
}

// What a stream's peer never acknowledged stays unacknowledged when its sending side goes: reset by us, or
// stopped by the peer (the transport resets it) and then closed. Only a kept stream is remembered after its
// close. An acknowledgement of bytes that were in flight still counts until the close, and the reset
// stream's bytes leave the connection's buffered total once, whatever comes after.
TEST(SendStreams, UnacknowledgedBytesOutliveTheSendingSide) {
  enum class End { Reset, Stopped, AllAcked };
  struct Case {
    const char* name;
    bool kept;
    End end;
    std::uint64_t after_end, after_late_ack, after_close;
  };
  const Case cases[] = {
      {"kept, reset", true, End::Reset, 60, 40, 40},
      {"kept, stopped", true, End::Stopped, 60, 40, 40},
      {"kept, acknowledged in full", true, End::AllAcked, 0, 0, 0},
      {"not kept, reset", false, End::Reset, 60, 40, 0},
      {"not kept, stopped", false, End::Stopped, 60, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendStreams s;
    s.open(stream(0));
    s.open(stream(1));
    if (c.kept) s.keep_unacked(stream(0));
    ASSERT_TRUE(s.write(stream(0), kBytes, false).ok());
    ASSERT_TRUE(s.write(stream(1), kBytes, false).ok());
    s.written(*s.next(), outcome(Status::Packet, 100));
    s.written(*s.next(), outcome(Status::Packet, 100));
    ASSERT_TRUE(s.acked(stream(0), 0, 40));
    switch (c.end) {
      case End::Reset: s.reset(stream(0)); break;
      case End::Stopped: s.stopped(stream(0), 0x10c); break;
      case End::AllAcked: ASSERT_TRUE(s.acked(stream(0), 40, 60)); break;
    }
    EXPECT_EQ(s.unacked_bytes(stream(0)), c.after_end);
    if (c.end == End::Reset) {
      EXPECT_EQ(s.buffered(), 100u);  // stream 1's
    }
    if (c.end != End::AllAcked) {
      ASSERT_TRUE(s.acked(stream(0), 40, 20));
    }
    EXPECT_EQ(s.unacked_bytes(stream(0)), c.after_late_ack);
    if (c.end == End::Reset) {
      EXPECT_EQ(s.buffered(), 100u);
    }
    ASSERT_TRUE(s.closed(stream(0)));
    EXPECT_EQ(s.unacked_bytes(stream(0)), c.after_close);
    EXPECT_EQ(s.buffered(), 100u);
    EXPECT_EQ(s.unacked_bytes(stream(1)), 100u);
  }
}

TEST(SendStreams, ManySmallWritesGoOutWholeInOrderWhileTheTransportHoldsWhatItTook) {
  // Writes of every size between turns that take part of what waits, acknowledgements on the way: the
  // turns hand out the written bytes exactly once, in order, and what the transport took earlier (it keeps
  // pointers to it until acknowledged) still holds the same bytes when it is acknowledged.
  SendStreams s;
  s.open(stream(0));
  std::vector<std::uint8_t> written, taken;
  std::vector<std::pair<std::span<const std::uint8_t>, std::vector<std::uint8_t>>> held;  // (what, its bytes then)
  std::uint64_t acked = 0;
  std::uint32_t seed = 1;
  auto rnd = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 400; ++round) {
    for (std::uint32_t w = rnd(6); w > 0; --w) {
      std::vector<std::uint8_t> data(1 + rnd(round % 16 == 0 ? 9000 : 120));
      for (auto& b : data) b = static_cast<std::uint8_t>(rnd(256));
      ASSERT_TRUE(s.write(stream(0), data, false).ok());
      written.insert(written.end(), data.begin(), data.end());
    }
    auto turn = s.next();
    if (!turn) continue;
    // The transport takes some of the turn's bytes, from its start, or all of them.
    std::size_t want = rnd(2) == 0 ? 1 + rnd(1400) : SIZE_MAX, took = 0;
    for (std::size_t v = 0; v < turn->nvec && took < want; ++v) {
      const auto part = turn->vecs[v].first(std::min(turn->vecs[v].size(), want - took));
      taken.insert(taken.end(), part.begin(), part.end());
      held.emplace_back(part, std::vector<std::uint8_t>(part.begin(), part.end()));
      took += part.size();
    }
    s.written(*turn, outcome(Status::Packet, static_cast<std::int64_t>(took)));
    if (rnd(3) == 0 && taken.size() > acked) {  // the peer acknowledges a prefix of what went out
      const std::uint64_t upto = acked + rnd(static_cast<std::uint32_t>(taken.size() - acked)) + 1;
      for (auto& [where, bytes] : held) ASSERT_TRUE(std::equal(where.begin(), where.end(), bytes.begin()));
      held.clear();
      ASSERT_TRUE(s.acked(stream(0), acked, upto - acked));
      acked = upto;
    }
  }
  while (auto turn = s.next()) {
    std::size_t took = 0;
    for (std::size_t v = 0; v < turn->nvec; ++v) {
      taken.insert(taken.end(), turn->vecs[v].begin(), turn->vecs[v].end());
      took += turn->vecs[v].size();
    }
    s.written(*turn, outcome(Status::Packet, static_cast<std::int64_t>(took)));
  }
  for (auto& [where, bytes] : held) ASSERT_TRUE(std::equal(where.begin(), where.end(), bytes.begin()));
  EXPECT_EQ(taken, written);
  EXPECT_EQ(s.unacked_bytes(stream(0)), written.size() - acked);
}

TEST(RemoteUniCredit, GrantsAsStreamsEndAndALoweredLimitWithholdsCredit) {
  RemoteUniCredit c(3);
  for (int i = 0; i < 3; ++i) c.opened(3 + 4 * i);  // server-initiated unidirectional: 3, 7, 11
  EXPECT_TRUE(c.ended(3));
  EXPECT_FALSE(c.ended(3));  // an end reported twice counts once
  EXPECT_EQ(c.take_grant(), 1u);
  EXPECT_EQ(c.take_grant(), 0u);
  c.set_limit(1);  // announced credit stays: the next two ends bring none
  EXPECT_TRUE(c.ended(7));
  EXPECT_EQ(c.take_grant(), 0u);
  EXPECT_TRUE(c.ended(11));
  EXPECT_EQ(c.take_grant(), 0u);
  c.opened(15);
  EXPECT_TRUE(c.ended(15));
  EXPECT_EQ(c.take_grant(), 1u);  // 4 ended + limit 1 = 5 against 4 announced
}

}  // namespace
}  // namespace brenn::common::quic

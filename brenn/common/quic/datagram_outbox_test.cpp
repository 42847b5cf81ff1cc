// How long voice may wait in the outbox for its place in a packet, and what a full outbox drops.
#include "brenn/common/quic/datagram_outbox.hpp"

#include "brenn/common/quic/transport_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {
namespace {

using std::chrono::milliseconds;

std::uint64_t ns(milliseconds t) { return static_cast<std::uint64_t>(std::chrono::nanoseconds(t).count()); }

constexpr std::uint64_t kStart = 5'000'000'000;  // the steady clock when the datagrams are handed in

// A datagram held back by pacing or a congestion window is still worth sending while the receiver's
// jitter buffer (100 slots of 20 ms) can still play it; once it is older than that, it is dropped and
// counted, and what was handed in after it goes first.
TEST(DatagramOutbox, VoiceIsSentAfterWaitingAndDroppedOnceTooOldToPlay) {
  struct Case {
    milliseconds waited;
    bool sent;
  };
  const Case cases[] = {{milliseconds(0), true},    {milliseconds(100), true},   {milliseconds(1500), true},
                        {milliseconds(1990), true}, {milliseconds(2100), false}, {milliseconds(60000), false}};
  const std::vector<std::uint8_t> voice(100, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waited.count());
    DatagramOutbox outbox;
    outbox.publish_max_datagram(1200);
    ASSERT_TRUE(outbox.push(voice, kStart).ok());
    outbox.take_queued();
    EXPECT_EQ(outbox.ready(kStart + ns(c.waited)), c.sent);
    EXPECT_EQ(outbox.expired(), c.sent ? 0u : 1u);
    if (c.sent) {
      EXPECT_EQ(std::vector<std::uint8_t>(outbox.front().begin(), outbox.front().end()), voice);
    }
  }

  DatagramOutbox outbox;
  outbox.publish_max_datagram(1200);
  const std::vector<std::uint8_t> newer(80, 9);
  ASSERT_TRUE(outbox.push(voice, kStart).ok());
  ASSERT_TRUE(outbox.push(newer, kStart + ns(milliseconds(1000))).ok());
  outbox.take_queued();
  ASSERT_TRUE(outbox.ready(kStart + ns(milliseconds(2500))));
  EXPECT_EQ(outbox.expired(), 1u);
  EXPECT_EQ(outbox.front().size(), newer.size());
}

// Unreliable messages sent faster than the path carries: a full send buffer drops its oldest, and each one
// dropped so is counted (before, 40-64 % of an unpaced burst went without a trace), apart from those that
// waited too long.
TEST(DatagramOutbox, AFullBufferDropsItsOldestAndCountsThem) {
  DatagramOutbox outbox;
  outbox.publish_max_datagram(1200);
  const std::vector<std::uint8_t> message(1000, 3);
  const std::size_t fit = TransportConfig::datagram_send_buffer / message.size();
  for (std::size_t i = 0; i < fit + 25; ++i) ASSERT_TRUE(outbox.push(message, kStart).ok());
  EXPECT_EQ(outbox.unsent(), 25u);
  outbox.take_queued();
  EXPECT_FALSE(outbox.ready(kStart + ns(milliseconds(2100))));
  EXPECT_EQ(outbox.expired(), fit);
  EXPECT_EQ(outbox.unsent(), 25u);
}

// Voice the outbox took and never sends is counted, wherever it was when it went: pushed out of a full send
// buffer by newer voice (unsent), waiting for the runtime's thread when the connection ended, or already
// taken by the writer then (discarded); and voice handed in after the end is refused, for the caller to
// count.
TEST(DatagramOutbox, VoiceDroppedUnsentIsCountedWhereverItWas) {
  const std::vector<std::uint8_t> voice(1000, 7);
  const std::size_t fit = TransportConfig::datagram_send_buffer / voice.size();
  DatagramOutbox outbox;
  outbox.publish_max_datagram(1200);
  for (std::size_t i = 0; i < fit + 3; ++i) ASSERT_TRUE(outbox.push(voice, kStart).ok());
  EXPECT_EQ(outbox.unsent(), 3u);  // the oldest ones, for the three that did not fit
  EXPECT_EQ(outbox.discarded(), 0u);
  outbox.take_queued();               // the writer's now
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(outbox.push(voice, kStart).ok());
  outbox.close(ConnectionError::of(ConnectionError::Kind::TimedOut));
  EXPECT_EQ(outbox.discarded(), 2u);
  outbox.drop_outgoing();
  EXPECT_EQ(outbox.discarded(), 2u + fit);
  EXPECT_FALSE(outbox.has_outgoing());
  EXPECT_FALSE(outbox.push(voice, kStart).ok());
  EXPECT_EQ(outbox.discarded(), 2u + fit);
}

}  // namespace
}  // namespace brenn::common::quic

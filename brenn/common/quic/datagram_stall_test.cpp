// Voice held back by a full congestion window: when the probes are asked for, when the stall ends, and when
// the path is taken for gone; and the datagram outbox feeding it.
#include "brenn/common/quic/datagram_stall.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "brenn/common/quic/datagram_outbox.hpp"
#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kStart = 1'000 * kMs;
constexpr std::uint64_t kInterval = 250 * kMs;
constexpr std::uint64_t kGap = 2'000 * kMs;
constexpr std::uint64_t kLimit = 30'000 * kMs;

// One event at t (ms after the start): a datagram held back long, one went into a packet within the window or
// beyond it (a probe's), or the writer looked for a due probe (the expected answer beside it).
enum class Kind { Held, Accepted, AcceptedBeyondWindow, Probe, NoProbe };
struct Event {
  std::uint64_t ms;
  Kind kind;
};

struct Case {
  const char* name;
  std::vector<Event> events;
  bool stalled_at_end;
};

TEST(DatagramStall, ProbesAtOnceThenEveryIntervalUntilADatagramFitsTheWindow) {
  using K = Kind;
  const std::vector<Case> cases = {
      {"nothing held back: no stall, no probe", {{0, K::Accepted}, {10, K::NoProbe}}, false},
      {"the first datagram held back asks for a probe at once", {{0, K::Held}, {0, K::Probe}, {1, K::NoProbe}}, true},
      {"then one per interval, however many are held back",
       {{0, K::Held},
        {0, K::Probe},
        {100, K::Held},
        {100, K::NoProbe},
        {249, K::NoProbe},
        {250, K::Probe},
        {260, K::Held},
        {499, K::NoProbe},
        {500, K::Probe}},
       true},
      // A probe may exceed the window: the datagrams it carries do not show the path has healed.
      {"datagrams riding on probes leave the stall on",
       {{0, K::Held}, {0, K::Probe}, {0, K::AcceptedBeyondWindow}, {0, K::AcceptedBeyondWindow}, {250, K::Probe}},
       true},
      {"a datagram within the window ends it",
       {{0, K::Held}, {0, K::Probe}, {30, K::Accepted}, {31, K::NoProbe}, {300, K::NoProbe}},
       false},
      {"a new stall probes at once again",
       {{0, K::Held}, {0, K::Probe}, {30, K::Accepted}, {40, K::Held}, {40, K::Probe}},
       true},
      // Nothing was sent for longer than datagrams wait: the old stall was not seen going on.
      {"a datagram held back after a long quiet starts afresh",
       {{0, K::Held}, {0, K::Probe}, {100, K::Held}, {2200, K::Held}, {2200, K::Probe}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramStall stall;
    for (const auto& e : c.events) {
      const std::uint64_t t = kStart + e.ms * kMs;
      switch (e.kind) {
        case K::Held: stall.held_back(t, kGap); break;
        case K::Accepted: stall.accepted(true); break;
        case K::AcceptedBeyondWindow: stall.accepted(false); break;
        case K::Probe: EXPECT_TRUE(stall.probe_due(t, kInterval)) << "at " << e.ms << " ms"; break;
        case K::NoProbe: EXPECT_FALSE(stall.probe_due(t, kInterval)) << "at " << e.ms << " ms"; break;
      }
    }
    EXPECT_EQ(stall.stalled(), c.stalled_at_end);
  }
}

TEST(DatagramStall, APathThatNeverProvesItselfIsGoneAfterTheLimit) {
  DatagramStall stall;
  EXPECT_FALSE(stall.path_gone(kStart + kLimit, kLimit));  // no stall at all
  // Datagrams expire every 20 ms; the probes' datagrams never fit the window.
  std::uint64_t t = kStart;
  for (; t < kStart + kLimit; t += 20 * kMs) {
    stall.held_back(t, kGap);
    if (stall.probe_due(t, kInterval)) stall.accepted(false);
    ASSERT_FALSE(stall.path_gone(t, kLimit)) << (t - kStart) / kMs << " ms";
  }
  EXPECT_TRUE(stall.path_gone(t, kLimit));
  // One datagram within the window, even at the last moment, and the path has proved itself.
  stall.accepted(true);
  EXPECT_FALSE(stall.path_gone(t, kLimit));
}

TEST(DatagramStall, TheOutboxReportsDatagramsHeldBackAndWhatTheWindowTook) {
  DatagramOutbox outbox;
  outbox.publish_max_datagram(1000);
  const std::uint64_t wait = nanoseconds(TransportConfig::datagram_max_wait);
  const std::uint64_t held = nanoseconds(TransportConfig::stall_probe_interval);
  const std::uint8_t voice[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(outbox.push(voice, kStart + i * kMs).ok());
  outbox.take_queued();
  ASSERT_TRUE(outbox.ready(kStart + held));  // a moment's wait is no stall
  EXPECT_FALSE(outbox.stall().stalled());
  ASSERT_TRUE(outbox.ready(kStart + held + 2 * kMs));
  EXPECT_TRUE(outbox.stall().stalled());
  EXPECT_FALSE(outbox.ready(kStart + wait + 10 * kMs));  // all three expire: still the same stall
  EXPECT_EQ(outbox.expired(), 3u);
  EXPECT_TRUE(outbox.stall().stalled());

  Ngtcp2Adapter::WriteOutcome accepted;
  accepted.status = Ngtcp2Adapter::WriteStatus::More;
  accepted.datagram_accepted = true;
  int unaccepted = 0;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(outbox.push(voice, kStart + wait + 20 * kMs).ok());
  outbox.take_queued();
  ASSERT_TRUE(outbox.ready(kStart + wait + 20 * kMs));
  outbox.written(accepted, unaccepted, /*within_window=*/false);  // on a probe
  EXPECT_TRUE(outbox.stall().stalled());
  outbox.written(accepted, unaccepted, /*within_window=*/true);
  EXPECT_FALSE(outbox.stall().stalled());
  EXPECT_FALSE(outbox.has_outgoing());
}

}  // namespace
}  // namespace brenn::common::quic

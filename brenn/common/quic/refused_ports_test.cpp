// The port-unreachable rule of an established connection: which runs of errors end it.
#include "brenn/common/quic/refused_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace brenn::common::quic {
namespace {

constexpr std::uint64_t kPto = 30'000'000;  // 30 ms: a short path
constexpr std::uint64_t kStart = 1'000'000'000;

// One event at t (ms after the start): a refused packet, a packet of ours sent, or a packet from the server.
enum class Kind { Sent, Refused, Heard };
struct Event {
  std::uint64_t ms;
  Kind kind = Kind::Refused;
};
constexpr Kind S = Kind::Sent;
constexpr Kind H = Kind::Heard;

// A packet of ours every `send_ms`, an error every `error_ms` and, unless 0, a packet from the server
// every `heard_ms`, over [from, to): a program sending voice into a dead port (equal periods), or into a
// live one under forged errors.
std::vector<Event> traffic(std::uint64_t from, std::uint64_t to, std::uint64_t send_ms, std::uint64_t error_ms,
                           std::uint64_t heard_ms = 0) {
  std::vector<Event> out;
  for (std::uint64_t t = from; t < to; t += send_ms) out.push_back({t, S});
  for (std::uint64_t t = from; t < to; t += error_ms) out.push_back({t, Kind::Refused});
  for (std::uint64_t t = from + heard_ms / 2; heard_ms != 0 && t < to; t += heard_ms) out.push_back({t, H});
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    return a.ms != b.ms ? a.ms < b.ms : a.kind < b.kind;  // at one instant the packet goes out first
  });
  return out;
}

std::vector<Event> then(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<Event> events;
  bool ends;  // a refusal ends the connection
  std::uint64_t pto = kPto;
};

TEST(RefusedPorts, EndsOnlyWhenErrorsAnsweringOurPacketsKeepComingForTwoProbeTimeoutsAndTheFloor) {
  const std::vector<Case> cases = {
      {"one error", {{0, S}, {0}}, false},
      {"two errors far apart, server silent", {{0, S}, {0}, {3000, S}, {3000}}, false},
      {"errors within two probe time-outs", {{0, S}, {0}, {20, S}, {20}, {40, S}, {40}, {59, S}, {59}}, false},
      // Two PTOs of a short path are no proof: a server that pauses that long is alive.
      {"errors across two probe time-outs of a short path", {{0, S}, {0}, {30, S}, {30}, {60, S}, {60}}, false},
      {"a probe and its back-off on a short path", {{0, S}, {0}, {30, S}, {30}, {90, S}, {90}}, false},
      {"voice into a dead port, short of the floor", traffic(0, 1480, 20, 20), false},
      {"voice into a dead port, past the floor", traffic(0, 1520, 20, 20), true},
      // Forged errors at 200/s while voice goes out at 50/s and the server pauses: it speaks again.
      {"a live server under forged errors", traffic(0, 3000, 20, 5, 20), false},
      {"a server pausing 1 s under forged errors", then(traffic(0, 1000, 20, 5), traffic(1000, 3000, 20, 5, 20)),
       false},
      {"a server pausing 1.4 s under forged errors", then(traffic(0, 1400, 20, 5), traffic(1400, 3000, 20, 5, 20)),
       false},
      {"a server pausing 1 s under forged errors, then dying",
       then(then(traffic(0, 1000, 20, 5), {{1000, H}}), traffic(1000, 2600, 20, 20)), true},
      {"a server that never speaks again under forged errors", traffic(0, 1600, 20, 5), true},
      // On a long path the PTOs are the longer span.
      {"errors past the floor within two probe time-outs of a long path", traffic(0, 1900, 100, 100), false,
       1'000'000'000},
      {"errors across two probe time-outs of a long path", traffic(0, 2100, 100, 100), true, 1'000'000'000},
      {"errors that stopped coming", then(traffic(0, 1000, 20, 20), {{1010, S}, {1200, S}, {1600}}), false},
      {"the run after errors stopped counts from its own start",
       then(then(traffic(0, 100, 20, 20), {{110, S}}), traffic(400, 1880, 20, 20)), false},
      {"errors with no packet of ours between them", then({{0, S}}, traffic(0, 3000, 3000, 30)), false},
      // A quiet connection's keep-alive PINGs, seconds apart, each answered by an error at once.
      {"keep-alive PINGs each refused", {{0, S}, {0}, {5000, S}, {5001}, {10000, S}, {10001}}, true},
      {"a packet from the server just before the end",
       then(then(traffic(0, 1400, 20, 20), {{1410, H}}), traffic(1420, 2800, 20, 20)), false},
  };
  for (const auto& c : cases) {
    RefusedPorts r;
    bool ended = false;
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Kind::Refused: ended = r.refused(kStart + e.ms * 1'000'000, c.pto); break;
        case Kind::Sent: r.sent(kStart + e.ms * 1'000'000); break;
        case Kind::Heard: r.heard(); break;
      }
      if (ended) break;
    }
    EXPECT_EQ(ended, c.ends) << c.name;
  }
}

}  // namespace
}  // namespace brenn::common::quic

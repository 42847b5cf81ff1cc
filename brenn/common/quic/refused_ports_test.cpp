// The port-unreachable rule of an established connection: which runs of errors end it.
#include "brenn/common/quic/refused_ports.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenn::common::quic {
namespace {

constexpr std::uint64_t kPto = 30'000'000;  // 30 ms
constexpr std::uint64_t kStart = 1'000'000'000;

// One event at t (ms after the start): a refused packet, a packet of ours sent, or a packet from the server.
enum class Kind { Refused, Sent, Heard };
struct Event {
  std::uint64_t ms;
  Kind kind = Kind::Refused;
};
constexpr Kind S = Kind::Sent;
constexpr Kind H = Kind::Heard;

struct Case {
  const char* name;
  std::vector<Event> events;
  bool ends;  // the last refusal ends the connection
};

TEST(RefusedPorts, EndsOnlyWhenErrorsAnsweringOurPacketsKeepComingForTwoProbeTimeouts) {
  const std::vector<Case> cases = {
      {"one error", {{0, S}, {0}}, false},
      {"two errors across two probe time-outs", {{0, S}, {0}, {60, S}, {60}}, false},
      {"two errors far apart, server silent", {{0, S}, {0}, {3000, S}, {3000}}, false},
      {"errors within two probe time-outs", {{0, S}, {0}, {20, S}, {20}, {40, S}, {40}, {59, S}, {59}}, false},
      {"errors across two probe time-outs", {{0, S}, {0}, {30, S}, {30}, {60, S}, {60}}, true},
      // A keep-alive and its unanswered probes, one and two probe time-outs later.
      {"a probe and its back-off", {{0, S}, {0}, {30, S}, {30}, {90, S}, {90}}, true},
      {"errors that stopped coming", {{0, S}, {0}, {30, S}, {30}, {40, S}, {200, S}, {200}}, false},
      {"the run after errors stopped", {{0, S}, {0}, {10, S}, {200, S}, {200}, {230, S}, {230}, {260, S}, {260}}, true},
      {"errors with no packet of ours between them", {{0, S}, {0}, {30}, {60}, {90}, {120}}, false},
      // A quiet connection's keep-alive PINGs, seconds apart, each answered by an error at once.
      {"keep-alive PINGs each refused", {{0, S}, {0}, {5000, S}, {5001}, {10000, S}, {10001}}, true},
      // Packets of ours that drew no error for long: the errors stopped.
      {"packets that drew no error", {{0, S}, {0}, {10, S}, {10}, {20, S}, {200}, {210, S}, {210}}, false},
      {"pairs of errors, each after one packet",
       {{0, S}, {0}, {1}, {400, S}, {400}, {401}, {800, S}, {800}, {801}},
       false},
      {"a packet from the server in between", {{0, S}, {0}, {30, S}, {30}, {50, H}, {70, S}, {70}}, false},
      {"errors again after the server was heard",
       {{0, S}, {0}, {50, H}, {70, S}, {70}, {100, S}, {100}, {130, S}, {130}},
       true},
  };
  for (const auto& c : cases) {
    RefusedPorts r;
    bool ended = false;
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Kind::Refused: ended = r.refused(kStart + e.ms * 1'000'000, kPto); break;
        case Kind::Sent: r.sent(kStart + e.ms * 1'000'000); break;
        case Kind::Heard: r.heard(); break;
      }
    }
    EXPECT_EQ(ended, c.ends) << c.name;
  }
}

}  // namespace
}  // namespace brenn::common::quic

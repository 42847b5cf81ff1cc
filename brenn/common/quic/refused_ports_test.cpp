// The port-unreachable rule of an established connection: which runs of errors end it.
#include "brenn/common/quic/refused_ports.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenn::common::quic {
namespace {

constexpr std::uint64_t kPto = 30'000'000;  // 30 ms
constexpr std::uint64_t kStart = 1'000'000'000;

// One event: a refused packet at t (ms after the start), or (heard) a packet from the server.
struct Event {
  std::uint64_t ms;
  bool heard = false;
};

struct Case {
  const char* name;
  std::vector<Event> events;
  bool ends;  // the last refusal ends the connection
};

TEST(RefusedPorts, EndsOnlyWhenErrorsKeepComingForTwoProbeTimeouts) {
  const std::vector<Case> cases = {
      {"one error", {{0}}, false},
      {"errors within two probe time-outs", {{0}, {20}, {40}, {59}}, false},
      {"errors across two probe time-outs", {{0}, {30}, {60}}, true},
      {"two errors far apart, server silent", {{0}, {5000}}, true},
      {"a packet from the server in between", {{0}, {50, true}, {70}}, false},
      {"errors again after the server was heard", {{0}, {50, true}, {70}, {100}, {130}}, true},
  };
  for (const auto& c : cases) {
    RefusedPorts r;
    bool ended = false;
    for (const auto& e : c.events) {
      if (e.heard) {
        r.heard();
      } else {
        ended = r.refused(kStart + e.ms * 1'000'000, kPto);
      }
    }
    EXPECT_EQ(ended, c.ends) << c.name;
  }
}

}  // namespace
}  // namespace brenn::common::quic

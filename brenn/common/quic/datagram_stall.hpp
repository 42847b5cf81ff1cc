// A room's voice held back by the congestion window: when its datagrams wait unsent for long or keep
// expiring, the path is made to prove itself, and a path that never does is taken for gone.
//
// A path that dropped everything for a while leaves the window full of packets nobody will acknowledge.
// The transport learns they were lost only from the acknowledgement of a later packet, and while the window
// is full it sends nothing new but probes, whose time-out doubles with every unanswered one: after a
// ten-second outage the next probe can be seconds away, and acknowledgements of what the server sends
// elicit nothing. So once a datagram has waited a probe interval (TransportConfig::stall_probe_interval)
// or expired, the connection asks the transport for a probe at once and then every probe interval; the
// first one the healed path carries is acknowledged, the older packets are declared lost, and the window
// opens. The stall ends when a datagram goes into a packet the window had room for (a probe may exceed
// it). One that lasts the idle time-out means the server acknowledges nothing of ours while (unlike the
// idle time-out) it may still be heard: the connection ends, and the room above reconnects.
#pragma once

#include <cstdint>

namespace brenn::common::quic {

class DatagramStall {
 public:
  // A datagram has waited unsent for long (or was dropped for waiting too long) at now. A stall last seen
  // more than gap_ns ago was not seen going on (nothing was sent meanwhile): this one starts afresh.
  void held_back(std::uint64_t now_ns, std::uint64_t gap_ns) {
    if (!stalled_ || now_ns - last_held_ns_ > gap_ns) {
      stalled_ = true;
      since_ns_ = now_ns;
      probed_ = false;
    }
    last_held_ns_ = now_ns;
  }
  // A datagram went into a packet; within_window: the congestion window had room for it.
  void accepted(bool within_window) {
    if (within_window) stalled_ = false;
  }
  bool stalled() const { return stalled_; }
  // Whether a probe is to be asked for now: at once when the stall begins, then every interval_ns. Counts
  // it as asked for.
  bool probe_due(std::uint64_t now_ns, std::uint64_t interval_ns) {
    if (!stalled_ || (probed_ && now_ns - last_probe_ns_ < interval_ns)) return false;
    probed_ = true;
    last_probe_ns_ = now_ns;
    return true;
  }
  // Whether the stall has lasted limit_ns by now.
  bool path_gone(std::uint64_t now_ns, std::uint64_t limit_ns) const {
    return stalled_ && now_ns - since_ns_ >= limit_ns;
  }

 private:
  bool stalled_ = false;
  bool probed_ = false;              // a probe was asked for in this stall
  std::uint64_t since_ns_ = 0;  // when the stall was first seen
  std::uint64_t last_held_ns_ = 0;
  std::uint64_t last_probe_ns_ = 0;  // when a probe was last asked for
};

}  // namespace brenn::common::quic

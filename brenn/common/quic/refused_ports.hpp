// When "port unreachable" answers to an established connection's packets mean that its server is gone.
//
// The kernel turns an ICMP port-unreachable for a packet of a connected UDP socket into ECONNREFUSED on
// the socket's next call. One such error proves nothing: ICMP can be forged, and a stale one can arrive
// from a path the packets no longer take. Errors that keep coming for two probe time-outs, with no packet
// from the server in between, do: nothing listens at the server's port any more (it died, or restarted
// and forgot the connection), and waiting for the idle time-out would only lose what is sent meanwhile.
// A path that goes silent without errors is left to the idle time-out.
#pragma once

#include <cstdint>

namespace brenn::common::quic {

class RefusedPorts {
 public:
  // A port-unreachable error at now_ns; true when the connection is to end. pto_ns: the transport's
  // current probe time-out.
  bool refused(std::uint64_t now_ns, std::uint64_t pto_ns) {
    if (first_ns_ == 0) {
      first_ns_ = now_ns;
      return false;
    }
    return now_ns - first_ns_ >= 2 * pto_ns;
  }
  // A packet from the server: the errors before it were not its death.
  void heard() { first_ns_ = 0; }

 private:
  std::uint64_t first_ns_ = 0;  // the first error since the server was last heard, 0: none
};

}  // namespace brenn::common::quic

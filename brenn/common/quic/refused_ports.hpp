// When "port unreachable" answers to an established connection's packets mean that its server is gone.
//
// The kernel turns an ICMP port-unreachable for a packet of a connected UDP socket into ECONNREFUSED on
// the socket's next call. One such error proves nothing: ICMP can be forged, and a stale one can arrive
// from a path the packets no longer take. Errors that keep coming, each in answer to packets of ours, with
// no packet from the server since the first, for two PTOs and never less than kMinSpanNs, do:
// nothing listens at the server's port any more (it died, or restarted and forgot the connection), and
// waiting for the idle time-out would only lose what is sent meanwhile. Two PTOs alone are
// tens of milliseconds on a short path: a server that merely pauses that long (a collection, a busy host)
// while someone forges errors at the path would lose its connection, so the run must also last the floor,
// which a pause of up to a second does not reach. The price: a dead server is noticed that much later (at
// about 1.5 s while the program sends). Only a packet that authenticates counts as hearing the server
// (Connection::read_packets): forged datagrams from its address neither end a run nor keep it alive. A
// path that goes silent without errors is left to the idle time-out. A quiet connection's keep-alive PING
// draws the first error of a dead server; while errors run, the connection sends its PINGs a PTO
// apart (Connection::note_refused) to draw the rest.
#pragma once

#include <algorithm>
#include <cstdint>

namespace brenn::common::quic {

class RefusedPorts {
 public:
  // Errors that make a run: at least this many, each after a packet of ours, spanning two PTOs
  // and at least kMinSpanNs. Two are never enough, however far apart.
  static constexpr int kMinErrors = 3;
  static constexpr std::uint64_t kMinSpanPtos = 2;
  static constexpr std::uint64_t kMinSpanNs = 1'500'000'000;
  // The errors have stopped coming when a packet of ours went out this many PTOs before the
  // next error (the kernel answers a packet to a closed port at once): the run starts again.
  static constexpr std::uint64_t kMaxGapPtos = 3;

  // Whether the next packet's send time is wanted (the first since the last error).
  bool wants_send_time() const { return !sent_; }
  // A packet of ours went out at now_ns.
  void sent(std::uint64_t now_ns) {
    if (sent_) return;
    sent_ = true;
    sent_ns_ = now_ns;
  }
  // A port-unreachable error at now_ns; true when the connection is to end. pto_ns: the transport's
  // current PTO (without back-off).
  bool refused(std::uint64_t now_ns, std::uint64_t pto_ns) {
    // Nothing of ours went out since the last error: this one answers none of our packets.
    if (!sent_) return false;
    sent_ = false;
    if (errors_ > 0 && now_ns - sent_ns_ > kMaxGapPtos * pto_ns) errors_ = 0;
    if (errors_ == 0) first_ns_ = now_ns;
    ++errors_;
    return errors_ >= kMinErrors && now_ns - first_ns_ >= std::max(kMinSpanPtos * pto_ns, kMinSpanNs);
  }
  // Whether errors have come since the server was last heard: the connection probes for more.
  bool running() const { return errors_ > 0; }
  // A packet from the server that authenticated: the errors before it were not its death.
  void heard() { errors_ = 0; }

 private:
  int errors_ = 0;              // the errors of the current run, 0: none since the server was last heard
  std::uint64_t first_ns_ = 0;  // the run's first error
  std::uint64_t sent_ns_ = 0;   // the first packet of ours since the last error
  bool sent_ = false;           // a packet of ours went out since the last error
};

}  // namespace brenn::common::quic

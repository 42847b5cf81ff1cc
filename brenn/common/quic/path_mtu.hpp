// The size of the packets a connection sends, after the transport's path MTU discovery has grown it: what
// lowers it again when the path's MTU shrinks under a running connection (a VPN or tunnel comes up, a
// route changes), and when discovery runs again.
//
// The transport only ever raises the size (a PMTU probe acknowledged). Packets that no longer fit are lost
// on the path (a black hole: routers drop them, often without an ICMP message that reaches us) or refused
// by the kernel at once (EMSGSIZE, once it knows the path's MTU). Either way the transport would send the
// same data again at the same size, lose it again, and end only at the idle time-out. So, as RFC 8899
// (§4.3, black hole detection) and RFC 9000 (§14) ask:
// - a send the kernel refuses as too large falls back to the base size (1,200 bytes, which every QUIC path
//   carries) at once; a refused PMTU probe (larger than the size in use) says nothing new;
// - packets larger than the base lost while none as large sent after them is acknowledged, kSuspectLosses
//   of them in detections that lost no smaller packet (a loss of smaller ones as well is congestion or an
//   outage, not the size), fall back to the base: the smaller packets went through meanwhile, since only
//   their acknowledgement lets loss recovery declare the larger ones lost;
// - a PTO that finds only packets larger than the base in flight falls back too: nothing
//   smaller would be acknowledged to declare them lost (a bulk transfer's packets are all full-sized), and
//   the probes that follow would be as large and as lost;
// - once a packet sent after a fall back is acknowledged (the base size is confirmed), discovery runs
//   again: a fall back that was no black hole (a tail loss, an outage that ended) climbs back to the path's
//   size in a few round trips, and in a black hole only PMTU probes are lost, which are no congestion
//   signal; and after every search, discovery runs again kRaiseIntervalNs later (RFC 8899's
//   PMTU_RAISE_TIMER), which costs nothing at the top size (no probe size lies above it).
// A new path starts its own discovery in the transport.
//
// Threading: the connection's, like the adapter that owns it (transport lock held).
#pragma once

#include <cstddef>
#include <cstdint>

#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {

class PathMtu {
 public:
  static constexpr std::size_t kBase = TransportConfig::initial_mtu;
  // Large packets lost (sent after the last one as large that was acknowledged) that make a black hole: an
  // 8 KB call on a shrunk path loses more at once; a burst of random loss seldom loses as many in a row,
  // and a wrong fall back costs a few round trips of smaller packets.
  static constexpr int kSuspectLosses = 3;
  static constexpr std::uint64_t kRaiseIntervalNs = 60'000'000'000;

  enum class Step {
    None,
    FallBack,  // lower the path's size to kBase, then call fell_back
    Search,    // start the transport's path MTU discovery
  };

  // The fates loss recovery gives the packets of the application space, PMTU probes' losses aside: each
  // read or timer reports them, then settle() says what they call for.
  void acked(std::int64_t pkt_num, std::size_t size);
  void lost(std::int64_t pkt_num, std::size_t size);
  // After a read or a timer: pto_only_large, a PTO fired with only packets larger than the base
  // in flight; path_size, the size in use; searching, whether the transport's discovery runs.
  Step settle(bool pto_only_large, std::size_t path_size, bool searching, std::uint64_t now_ns);
  // The kernel refused a packet of `size` bytes as too large for the path.
  Step refused(std::size_t size, std::size_t path_size) const;
  // Whether a search is due by the raise timer (settle() would say Search): cheap enough for every write.
  bool raise_due(std::uint64_t now_ns) const { return raise_at_ns_ != 0 && now_ns >= raise_at_ns_; }
  // The size went back to kBase; the next packet sent will be numbered next_pkt_num.
  void fell_back(std::int64_t next_pkt_num);

 private:
  // Acknowledged: the newest packet larger than the base, and its size.
  std::int64_t large_acked_pkt_ = -1;
  std::size_t large_acked_size_ = 0;
  // Lost since the last settle(): larger than the base (how many, the newest, the smallest), and whether a
  // smaller one too.
  int batch_large_ = 0;
  std::int64_t batch_newest_ = -1;
  std::size_t batch_smallest_ = SIZE_MAX;
  bool batch_small_ = false;
  // The large losses counted towards a black hole: how many, the newest, the smallest.
  int suspects_ = 0;
  std::int64_t suspect_newest_ = -1;
  std::size_t suspect_smallest_ = SIZE_MAX;
  // Losses of packets sent before the last fall back (numbered below this) count for nothing: they were
  // as large as the path used to carry.
  std::int64_t counted_from_pkt_ = 0;
  // After a fall back: the first packet of the base size (-1: none awaited), and whether its
  // acknowledgement has come, so that a search is due.
  std::int64_t base_from_pkt_ = -1;
  bool search_due_ = false;
  bool was_searching_ = false;
  std::uint64_t raise_at_ns_ = 0;  // when discovery runs again (0: not planned)
};

}  // namespace brenn::common::quic

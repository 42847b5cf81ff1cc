#include "brenn/common/quic/stats_snapshot.hpp"

namespace brenn::common::quic {

void StatsSnapshot::refresh(std::uint64_t now, const AdapterStats& a, std::uint64_t open_stream_losses) {
  taken_ns_ = now;
  // Recovery periods are told apart by their start; one begins at most once per round trip.
  if (a.congestion_recovery_start_ns != 0 && a.congestion_recovery_start_ns != last_recovery_start_) {
    last_recovery_start_ = a.congestion_recovery_start_ns;
    ++congestion_events_;
  }
  ConnectionStats s;
  s.rtt_secs = a.smoothed_rtt_ns / 1'000'000'000u;
  s.rtt_nanos = static_cast<std::uint32_t>(a.smoothed_rtt_ns % 1'000'000'000u);
  s.cwnd = a.cwnd;
  s.congestion_events = congestion_events_;
  s.lost_packets = lost_datagrams_ + lost_stream_packets_ + open_stream_losses;
  base::MutexLock lock(mutex_);
  figures_ = s;
}

ConnectionStats StatsSnapshot::read() const {
  ConnectionStats s;
  {
    base::MutexLock lock(mutex_);
    s = figures_;
  }
  s.udp_tx = UdpCounters{tx_datagrams_.load(std::memory_order_relaxed), tx_bytes_.load(std::memory_order_relaxed)};
  s.udp_rx = UdpCounters{rx_datagrams_.load(std::memory_order_relaxed), rx_bytes_.load(std::memory_order_relaxed)};
  s.sent_packets = s.udp_tx.datagrams;
  return s;
}

}  // namespace brenn::common::quic

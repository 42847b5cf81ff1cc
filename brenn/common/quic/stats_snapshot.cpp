#include "brenn/common/quic/stats_snapshot.hpp"

namespace brenn::common::quic {

void StatsSnapshot::refresh(std::uint64_t now, const AdapterStats& a, std::uint64_t open_stream_losses) {
  taken_ns_ = now;
  // A congestion event sets a new slow-start threshold and (persistent congestion, or a window already at
  // its floor) may leave it and cut the window instead; the congestion controller (CUBIC) lowers the window
  // on no other occasion. Events closer together than one copy of the figures count once.
  if (a.ssthresh != last_ssthresh_ || a.cwnd < last_cwnd_) ++congestion_events_;
  last_ssthresh_ = a.ssthresh;
  last_cwnd_ = a.cwnd;
  ConnectionStats s;
  s.rtt_secs = a.smoothed_rtt_ns / 1'000'000'000u;
  s.rtt_nanos = static_cast<std::uint32_t>(a.smoothed_rtt_ns % 1'000'000'000u);
  s.cwnd = a.cwnd;
  s.congestion_events = congestion_events_;
  s.path_returns = a.path_returns;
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
  s.timer_wakeups = timer_wakeups_.load(std::memory_order_relaxed);
  s.timer_early = timer_early_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace brenn::common::quic

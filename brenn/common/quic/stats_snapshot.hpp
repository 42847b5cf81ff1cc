// What stats() shows of a connection: the UDP counters, exact and read on any thread, and the transport's
// figures (round trip, window, losses), copied from the protocol state at most every interval() while
// packets flow, so that a reader never waits for the transport lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.hpp"
#include "brenn/common/quic/ngtcp2_adapter.hpp"

namespace brenn::common::quic {

struct UdpCounters {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
};

struct ConnectionStats {
  std::uint64_t rtt_secs = 0;
  std::uint32_t rtt_nanos = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t sent_packets = 0;
  UdpCounters udp_tx;
  UdpCounters udp_rx;
  std::uint64_t datagrams_expired = 0;  // dropped unsent: they waited too long (DatagramOutbox::ready)
  std::uint64_t datagrams_unsent = 0;   // dropped unsent otherwise: a full send buffer, too large for packets
  std::uint64_t datagrams_discarded = 0;  // dropped unsent as the connection ended (DatagramOutbox::discarded)
  // Datagrams that left in packets (DatagramFates): acknowledged; lost (declared lost, or in flight when the
  // connection ended); in packets not yet acknowledged nor declared lost.
  std::uint64_t datagrams_acknowledged = 0;
  std::uint64_t datagrams_lost = 0;
  std::uint64_t datagrams_in_flight = 0;
  // The server acknowledged packets of ours again after a silence, and heard again all we received
  // (Ngtcp2Adapter::path_returns).
  std::uint64_t path_returns = 0;
  // Times the connection's timer woke the runtime's thread, and those of them that found nothing due (the
  // deadline had moved later since the timer was armed).
  std::uint64_t timer_wakeups = 0;
  std::uint64_t timer_early = 0;
};

class StatsSnapshot {
 public:
  // How often the transport's figures are published while packets flow.
  static constexpr std::uint64_t kIntervalNs = 10'000'000;

  // A UDP packet sent / received. Transport lock held.
  void count_tx(std::uint64_t bytes) { add(tx_datagrams_, tx_bytes_, bytes); }
  void count_rx(std::uint64_t bytes) { add(rx_datagrams_, rx_bytes_, bytes); }
  std::uint64_t rx_datagrams() const { return rx_datagrams_.load(std::memory_order_relaxed); }  // any thread
  // Losses the transport reports once and forgets: a lost DATAGRAM, a closed stream's lost packets.
  // Transport lock held.
  void lost_datagram() { ++lost_datagrams_; }
  // The timer woke the runtime's thread / found nothing due. Transport lock held.
  void timer_fired() { bump(timer_wakeups_); }
  void timer_early() { bump(timer_early_); }
  void lost_stream_packets(std::uint64_t n) { lost_stream_packets_ += n; }
  // Whether the figures are due for a copy at now. Transport lock held.
  bool due(std::uint64_t now) const { return now - taken_ns_ >= kIntervalNs; }
  // Copies the transport's figures; open_stream_losses: the lost packets of the streams still open.
  // Transport lock held.
  void refresh(std::uint64_t now, const AdapterStats& a, std::uint64_t open_stream_losses);
  // Any thread.
  ConnectionStats read() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  // One writer (the holder of the transport lock): a plain load and store, no locked add.
  static void bump(Counter& c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  static void add(Counter& datagrams, Counter& bytes, std::uint64_t n) {
    datagrams.store(datagrams.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    bytes.store(bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // Written under the transport lock, read by read() on any thread.
  Counter tx_datagrams_{0}, tx_bytes_{0}, rx_datagrams_{0}, rx_bytes_{0};
  Counter timer_wakeups_{0}, timer_early_{0};
  // Taken under the transport lock (a leaf: nothing is locked under it) and by read() on any thread. The
  // connection names it in its lock order.
  friend class Connection;
  mutable base::Mutex mutex_;
  ConnectionStats figures_ JORV_GUARDED_BY(mutex_);
  // Transport lock held.
  std::uint64_t taken_ns_ = 0;  // when figures_ was last refreshed
  std::uint64_t lost_datagrams_ = 0;
  std::uint64_t lost_stream_packets_ = 0;  // of the streams closed so far
  std::uint64_t congestion_events_ = 0;
  std::uint64_t last_ssthresh_ = UINT64_MAX;  // the transport's figures at the last copy
  std::uint64_t last_cwnd_ = 0;
};

}  // namespace brenn::common::quic

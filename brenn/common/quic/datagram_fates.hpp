// What became of the datagrams that left in packets: acknowledged by the peer, or lost (declared lost by
// loss detection or a probe time-out, or still in flight when the connection ended, so that nothing will
// ever acknowledge them). Each datagram written gets an id the transport hands back with its fate.
//
// A packet declared lost can still be acknowledged later (it was only late): its datagrams then move from
// lost to acknowledged, for as long as their ids are remembered (kRemembered settled ids behind the oldest
// one in flight). A datagram whose packet arrived but whose acknowledgement the path lost stays lost: the
// sender cannot tell it from one the path lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

namespace brenn::common::quic {

class DatagramFates {
 public:
  // ---- transport lock held ----
  // The id to give the next datagram written.
  std::uint64_t next_id() const { return base_ + fates_.size(); }
  // The datagram with next_id() went into a packet.
  void sent();
  void acknowledged(std::uint64_t id);
  void lost(std::uint64_t id);
  // The connection ends: what is still in flight is lost, and later reports are ignored.
  void end();

  // ---- any thread ----
  std::uint64_t acknowledged_count() const { return acknowledged_.load(std::memory_order_relaxed); }
  std::uint64_t lost_count() const { return lost_.load(std::memory_order_relaxed); }
  // In packets not yet acknowledged nor declared lost.
  std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

  static constexpr std::size_t kRemembered = 4096;

 private:
  enum class Fate : std::uint8_t { InFlight, Acknowledged, Lost };
  Fate* find(std::uint64_t id);
  void trim();

  std::deque<Fate> fates_;  // of ids base_ onwards
  std::uint64_t base_ = 1;
  std::atomic<std::uint64_t> in_flight_{0};  // written under the transport lock, read anywhere
  bool ended_ = false;
  std::atomic<std::uint64_t> acknowledged_{0};
  std::atomic<std::uint64_t> lost_{0};
};

}  // namespace brenn::common::quic

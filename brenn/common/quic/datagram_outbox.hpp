// The DATAGRAM frames waiting to be sent, and what a sending thread must know to take or refuse one.
//
// Threads that send voice hand their datagrams in here (any thread); the runtime's thread moves them to its
// own queue at each flush and writes them into packets. A sending thread that finds the transport lock
// free and nothing queued ahead of it writes its packet itself (Connection::send_directly), which spares
// the runtime a wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/common/quic/datagram_stall.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/quic/ngtcp2_adapter.hpp"

namespace brenn::common::quic {

struct SendDatagramError {
  enum class Kind { UnsupportedByPeer, TooLarge, ConnectionLost };
  Kind kind = Kind::ConnectionLost;
  std::string display() const;
};

class DatagramOutbox {
 public:
  // ---- any thread (mutex_; taken after the transport lock, never before it) ----
  // Whether a datagram of this size is refused now, and if not whether others wait ahead of it (then it
  // must queue behind them).
  base::Result<bool, SendDatagramError> queued_ahead(std::size_t size) const;
  // Queues a copy for the runtime's thread, handed in at now_ns (steady clock); a full buffer drops its
  // oldest datagrams. True when the caller is the first since the last flush and must wake the runtime.
  base::Result<bool, SendDatagramError> push(std::span<const std::uint8_t> data, std::uint64_t now_ns);
  std::optional<std::size_t> max_datagram() const;
  std::optional<ConnectionError> close_reason() const;
  // Datagrams dropped unsent because they waited longer than TransportConfig::datagram_max_wait.
  std::uint64_t expired() const { return expired_.load(std::memory_order_relaxed); }
  // Datagrams dropped unsent while the connection lived: the oldest of a full send buffer, and any the
  // packets cannot carry.
  std::uint64_t unsent() const { return unsent_.load(std::memory_order_relaxed); }
  // Datagrams taken and then dropped because the connection ended: still waiting then (close,
  // drop_outgoing), or refused after it.
  std::uint64_t discarded() const { return discarded_.load(std::memory_order_relaxed); }
  // The connection has ended: queued datagrams are dropped and new ones refused.
  void close(const ConnectionError& error);
  // The same, unless a reason is known already (the runtime is gone and cannot record the real one).
  void close_if_open(const ConnectionError& error);

  // ---- runtime's thread or the holder of the transport lock ----
  // Publishes the largest datagram payload the peer takes now, when it changed.
  void publish_max_datagram(std::optional<std::size_t> size);
  // Moves the datagrams handed in to the writer's queue.
  void take_queued();
  bool has_outgoing() const { return !outgoing_.empty(); }
  // The connection has ended: the datagrams the writer had taken are dropped too.
  void drop_outgoing();
  // Drops the datagrams at the front that waited too long by now_ns; whether one is left to send.
  bool ready(std::uint64_t now_ns);
  std::span<const std::uint8_t> front() const { return outgoing_.front().bytes; }
  // What the transport did with front() in a packet: a datagram accepted, or one that can never fit, leaves
  // the queue. unaccepted: datagram packets in a row (within one flush) that took no datagram.
  // within_window: the congestion window had room before the write (else the packet is a probe).
  void written(const Ngtcp2Adapter::WriteOutcome& out, int& unaccepted, bool within_window);
  // Whether the datagrams keep expiring unsent, fed by ready() and written().
  DatagramStall& stall() { return stall_; }

 private:
  std::optional<SendDatagramError> refuse(std::size_t size) const JORV_REQUIRES(mutex_);

  struct Queued {
    std::vector<std::uint8_t> bytes;
    std::uint64_t since_ns = 0;  // when it was handed in
  };

  // A leaf: nothing is locked under it. The connection names it in its lock order.
  friend class Connection;
  mutable base::Mutex mutex_;
  std::deque<Queued> queue_ JORV_GUARDED_BY(mutex_);
  std::size_t queue_bytes_ JORV_GUARDED_BY(mutex_) = 0;
  bool flush_posted_ JORV_GUARDED_BY(mutex_) = false;  // a flush is on its way to the runtime's thread
  std::optional<ConnectionError> close_reason_ JORV_GUARDED_BY(mutex_);
  std::optional<std::size_t> max_datagram_ JORV_GUARDED_BY(mutex_);
  // Transport lock held.
  std::deque<Queued> outgoing_;
  std::optional<std::size_t> published_max_;  // the value last stored in max_datagram_
  std::atomic<std::uint64_t> expired_{0};      // written under the transport lock, read on any thread
  std::atomic<std::uint64_t> unsent_{0};       // written under mutex_ or the transport lock, read anywhere
  std::atomic<std::uint64_t> discarded_{0};    // any thread
  DatagramStall stall_;
};

}  // namespace brenn::common::quic

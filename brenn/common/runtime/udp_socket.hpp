// The connection's UDP socket: connected to the server, read in batches, written without blocking.
//
// Threading: the runtime's thread, or any thread that holds the connection's transport lock (a thread
// sending a datagram writes its packet itself). Its readiness is watched by the runtime's Poller.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/runtime/poller.hpp"
#include "brenn/common/runtime/socket_address.hpp"
#include "brenn/common/runtime/udp_sizes.hpp"

namespace brenn::common::runtime {

class UdpSocket {
 public:
  // Packets read per call.
  static constexpr std::size_t kReadBatch = 16;
  // The largest UDP payload: the peer may send packets up to the size our transport parameters allow.
  static constexpr std::size_t kMaxPayload = 65536;

  // A socket of the remote's family, on a port of the system's choice, connected to the remote: it sends
  // without an address lookup per packet and only hears from its server. The error is the failed call's
  // errno (ENETUNREACH or EHOSTUNREACH: no route to the remote).
  static base::Result<std::unique_ptr<UdpSocket>, int> open(const SocketAddress& remote);

  const SocketAddress& local() const { return local_; }
  int fd() const { return fd_.get(); }

  // What one read brought: `count` packets in `packets`, or the errno of a failed call (EAGAIN: none
  // waiting). scratch: kReadBatch * kMaxPayload bytes, which the packets point into.
  struct Received {
    std::size_t count = 0;
    int error = 0;
  };
  Received receive(std::span<std::uint8_t> scratch, std::array<std::span<const std::uint8_t>, kReadBatch>& packets);

  enum class Sent {
    Sent,
    Blocked,  // the socket buffer is full: the packet is kept until the socket is writable
    Refused,  // a port-unreachable answer to an earlier packet, reported by this call; the packet is lost
    Lost,     // another error: the packet is lost, QUIC recovers
    TooLarge,  // larger than the path's MTU as the kernel knows it (EMSGSIZE): never sent
  };
  // Sends one packet now, after any that wait for writability (a packet the socket buffer does not take
  // waits behind them; with kSendBatch of them waiting it is lost).
  Sent send(std::span<const std::uint8_t> packet);

  // A turn's packets, sent together: each is written into slot() and queued with queue(), then
  // send_queued() sends them with one system call where it can (sendmmsg), runs of packets of one size
  // as one message the kernel cuts into them (UDP GSO), which spares it the path through the stack per
  // packet. The packets live in a buffer of the calling thread until then, with their lengths and
  // outcomes (one turn at a time uses it, and an idle connection holds none of it); only those the socket
  // buffer does not take are copied, to wait for writability.
  static constexpr std::size_t kSendBatch = 64;
  static constexpr std::size_t kSlot = kMaxSendPayload;
  // Where the next packet is written: kSlot bytes, the same span until it is queued. Not while blocked.
  std::span<std::uint8_t> slot();
  // Queues the packet written into slot(); true when the batch is full and wants sending.
  bool queue(std::size_t length);
  std::size_t queued() const { return queued_; }
  struct Outcome {
    Sent sent;  // Sent, Refused, Lost or TooLarge
    std::size_t bytes;
  };
  // Sends the queued packets, or once the socket is writable again those that wait, and says what became
  // of each, in order. The packets after the last one reported found the socket buffer full: they wait,
  // in order, and blocked() is true. Valid until the thread's next call.
  std::span<const Outcome> send_queued();
  // Whether packets wait for the socket to become writable.
  bool blocked() const { return blocked_; }

  void close();

  // A socket over a descriptor of the caller's, already connected (tests: a socket pair whose buffer fills).
  static std::unique_ptr<UdpSocket> adopt(int fd);

 private:
  UdpSocket() = default;

  // Segments per GSO message at most (the kernel's limit), and its bytes (under the largest UDP payload).
  static constexpr std::size_t kMaxGsoSegments = 64;
  static constexpr std::size_t kMaxGsoBytes = 65000;

  Sent send_alone(const iovec& packet);
  // Whether a UDP payload of `size` bytes exceeds the path MTU the kernel knows for the connected socket.
  bool exceeds_path_mtu(std::size_t size) const;
  // How many packets from `first` on go as one GSO message: those of the first one's size, and one shorter.
  std::size_t gso_run(std::span<const iovec> packets, std::size_t first) const;
  // Where the queued packets are.
  std::span<iovec> queue_iovecs(std::array<iovec, kSendBatch>& storage);
  // Sends the packets in order and records each one's outcome; returns how many were dealt with (the next
  // one, if any, found the socket buffer full).
  std::size_t transmit(std::span<iovec> packets, std::array<Outcome, kSendBatch>& outcomes);
  // Keeps the queued packets from `first` on for writability, in storage of the socket's own.
  void keep_from(std::span<const iovec> packets, std::size_t first);

  OwnedFd fd_;
  SocketAddress local_;
  bool blocked_ = false;  // socket buffer full; waiting for writability
  bool gso_ = true;       // off once the kernel refused a segmented message, or for a socket not UDP
  // The queue: queued_ packets, in the thread's batch while a turn writes them, or one after another in
  // pending_ (pending_lengths_ not empty) while they wait for writability.
  std::size_t queued_ = 0;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint16_t> pending_lengths_;
};

}  // namespace brenn::common::runtime

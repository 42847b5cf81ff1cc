// The connection's UDP socket: connected to the server, read in batches, written without blocking.
//
// Threading: the runtime's thread, or any thread that holds the connection's transport lock (a thread
// sending a datagram writes its packet itself). Its readiness is watched by the runtime's Poller.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/quic/ngtcp2_adapter.hpp"
#include "brenn/common/quic/poller.hpp"

namespace brenn::common::quic {

class UdpSocket {
 public:
  // Packets read per call.
  static constexpr std::size_t kReadBatch = 16;
  // The largest UDP payload: the peer may send packets up to the size our transport parameters allow.
  static constexpr std::size_t kMaxPayload = 65536;

  // A socket of the remote's family, on a port of the system's choice, connected to the remote: it sends
  // without an address lookup per packet and only hears from its server.
  static base::Result<std::unique_ptr<UdpSocket>, ConnectError> open(const SocketAddress& remote);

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
  };
  Sent send(std::span<const std::uint8_t> packet);
  // Whether a packet waits for the socket to become writable; take_pending hands it back and clears it.
  bool blocked() const { return blocked_; }
  std::vector<std::uint8_t> take_pending();

  void close();

 private:
  UdpSocket() = default;

  OwnedFd fd_;
  SocketAddress local_;
  bool blocked_ = false;  // socket buffer full; waiting for writability
  std::vector<std::uint8_t> pending_;  // the packet that found it full
};

}  // namespace brenn::common::quic

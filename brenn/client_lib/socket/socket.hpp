// Sockets between the own peer and one other peer of the room: reliable ones send each message on the
// socket's own QUIC unidirectional stream, unreliable ones each message as one QUIC datagram. A socket
// belongs to the connection it was opened on; after a reconnect its sends fail with "socket closed".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/client_lib/room/error.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/common/position.hpp"

namespace brenn::common {
class SocketOutbox;
struct SocketStreamEvent;
namespace runtime {
class Runtime;
}
}  // namespace brenn::common

namespace brenn::client {

inline constexpr std::uint64_t kMaxReliableMessage = 10485760;  // 10 MiB
inline constexpr std::uint32_t kPortLimit = 1u << 20;

struct SocketError {
  // NegativeField: an unreliable socket's priority or label has no wire form below 0.
  enum class Kind : std::uint8_t { Closed, TooLarge, NegativeField };
  Kind kind = Kind::Closed;
  std::uint64_t limit = 0;  // TooLarge: the largest message taken
  // "socket closed", "message can be at most {} bytes long"
  std::string display() const;
  friend bool operator==(const SocketError&, const SocketError&) = default;
};

struct SocketInfo {
  std::uint64_t unsent_bytes = 0;
  // A reliable socket's messages its connection ended with not wholly acknowledged (0 until it ended).
  std::uint64_t messages_unacknowledged_at_loss = 0;
  std::uint32_t remote_peer_id = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  SocketKind kind = SocketKind::Reliable;
  bool inbound = false;
};

class SocketHandle {
 public:
  SocketHandle(SocketKind kind, common::SocketAddress address, std::int32_t priority, std::int32_t label,
               std::weak_ptr<RoomHandle> room, std::shared_ptr<ConnectionCell> connection,
               std::shared_ptr<common::runtime::Runtime> runtime);
  ~SocketHandle();
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  SocketKind kind() const { return kind_; }
  common::SocketAddress address() const { return address_; }
  std::int32_t priority() const { return priority_; }
  std::int32_t label() const { return label_; }
  std::uint32_t id() const { return id_; }
  std::uint32_t remote_peer_id() const { return address_.peer_id(); }
  bool inbound() const { return address_.inbound(); }
  const std::shared_ptr<ConnectionCell>& connection() const { return connection_; }
  const std::shared_ptr<common::runtime::Runtime>& runtime() const { return runtime_; }

  base::VoidResult<SocketError> send(std::vector<std::uint8_t> bytes);
  void close();
  SocketInfo info() const;

 private:
  base::VoidResult<SocketError> send_reliable(std::vector<std::uint8_t> bytes);
  base::VoidResult<SocketError> send_unreliable(std::vector<std::uint8_t> bytes);
  // The room is there and its current connection is still this socket's.
  bool connection_current() const;

  SocketKind kind_;
  common::SocketAddress address_;
  std::int32_t priority_;
  std::int32_t label_;
  std::uint32_t id_;
  std::weak_ptr<RoomHandle> room_;
  std::shared_ptr<ConnectionCell> connection_;
  std::shared_ptr<common::runtime::Runtime> runtime_;  // reliable: where the writer runs
  // Reliable writer: not started (no outbox), started, closed.
  mutable base::Mutex writer_mutex_;
  std::shared_ptr<common::SocketOutbox> outbox_ JORV_GUARDED_BY(writer_mutex_);
  bool writer_closed_ JORV_GUARDED_BY(writer_mutex_) = false;
  // Unreliable.
  std::atomic<bool> closed_{false};
};

// The key under which a socket stands in the room's table.
std::uint64_t outbound_socket_key(std::uint32_t port);
// The key an arriving address looks up: flag set: the port alone with the flag set; clear: the address.
std::uint64_t arriving_socket_key(common::SocketAddress address);

// Opened by JorvRoom.create_socket; nothing when the port is 2^20 or more and, for a reliable socket,
// when the connection pool is gone.
std::shared_ptr<SocketHandle> open_reliable_socket(const std::shared_ptr<RoomHandle>& room, std::uint32_t remote_peer_id,
                                                   std::uint32_t port, std::int32_t priority, std::int32_t label);
std::shared_ptr<SocketHandle> open_unreliable_socket(const std::shared_ptr<RoomHandle>& room,
                                                     std::uint32_t remote_peer_id, std::uint32_t port,
                                                     std::int32_t priority, std::int32_t label);

inline base::VoidResult<SocketError> socket_send(SocketHandle& socket, std::vector<std::uint8_t> bytes) {
  return socket.send(std::move(bytes));
}
inline void socket_close(SocketHandle& socket) { socket.close(); }
inline SocketInfo socket_info(const SocketHandle& socket) { return socket.info(); }

// The socket that arriving traffic with address `a` belongs to: found in the table, or (flag clear) a new
// inbound socket entered there. Nothing when the traffic is dropped (peer id 0, an answer for a socket
// that is gone, the pool gone for a reliable one).
std::shared_ptr<SocketHandle> socket_for_arrival(const std::shared_ptr<RoomHandle>& room, SocketKind kind,
                                                 common::SocketAddress a, std::int32_t priority, std::int32_t label);

// A unidirectional stream a peer opened whose hello is a socket hello: its socket found or made, and a
// reader task started for it. "room has been abandoned" when the room is gone.
base::VoidResult<RoomError> handle_uni_stream(const std::weak_ptr<RoomHandle>& room, common::SocketStreamEvent event);

}  // namespace brenn::client

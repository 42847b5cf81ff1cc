// JorvSocket, JorvSocketMessage and JorvSocketStream: the Python face of the sockets between two peers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "brenn/client_lib/socket/socket.hpp"
#include "src/channels/channels.hpp"
#include "src/frame/convert.hpp"

namespace jorv {

struct SocketRef {
  std::shared_ptr<brenn::client::SocketHandle> handle;
};

// A message received on a socket; the first one on a socket the remote peer opened is how it shows up.
struct SocketMessageRecord {
  std::shared_ptr<brenn::client::SocketHandle> socket;
  std::vector<std::uint8_t> payload;
};

// What a queued message holds in memory, as the room's bounds on unread items count it (see queued_size of
// a room message).
inline std::size_t queued_size(const SocketMessageRecord& m) { return sizeof(m) + m.payload.capacity() + 16; }

using SocketMessageQueue = channels::QueueReceiver<SocketMessageRecord>;

struct SocketStreamHandle {
  std::shared_ptr<SocketMessageQueue> queue;
};

JORV_NATIVE_CLASS(SocketRef, Socket);
JORV_NATIVE_CLASS(SocketMessageRecord, SocketMessage);
JORV_NATIVE_CLASS(SocketStreamHandle, SocketStream);

}  // namespace jorv

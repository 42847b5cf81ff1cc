// The event bridge: the callback each Python room gives its room client. It keeps the join state, shows
// the message-stream events to the room's cipher, opens sealed voice datagrams and queues everything for
// the room's three streams.
#pragma once

#include <memory>

#include "brenn/client_lib/room/events.hpp"
#include "mirk/crypto/room_crypto.hpp"
#include "src/channels/channels.hpp"
#include "src/room/records.hpp"
#include "src/socket/socket.hpp"

namespace jorv {

struct BridgeEnds {
  std::shared_ptr<channels::WatchSender<JoinState>> join;
  channels::QueueSender<DatagramRecord> datagrams;
  channels::QueueSender<RoomMessage> messages;
  channels::QueueSender<SocketMessageRecord> sockets;
  std::shared_ptr<mirk::crypto::RoomCrypto> crypto;  // rooms joined with a cipher
};

// The callback; it never fails and never waits beyond short lock holds.
brenn::client::EventCallback make_event_callback(BridgeEnds ends);

}  // namespace jorv

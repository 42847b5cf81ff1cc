#include "src/room/event_bridge.hpp"

#include <string>
#include <utility>

namespace jorv {

namespace records = brenn::common::records;
using brenn::client::RoomStatus;

namespace {

JoinState join_state_of(const records::JoinedEvent& e) {
  return JoinState::joined(e.own_peer_id, e.room_id, e.customer);
}

struct Bridge {
  BridgeEnds ends;

  void observe(const records::EventRecord& record, mirk::crypto::RoomCrypto::EventOrigin origin) const {
    if (ends.crypto) ends.crypto->observe_room_event(record, origin);
  }
  void queue_message(std::vector<std::uint8_t> packed) const { ends.messages.send(RoomMessage::of(std::move(packed))); }

  void operator()(brenn::client::StatusChangedEvent& e) const {
    switch (e.status) {
      case RoomStatus::Closed: ends.join->set_unless(JoinState::closed(e.message), &JoinState::is_final); break;
      case RoomStatus::Joining: ends.join->set_unless(JoinState::joining(), &JoinState::is_final); break;
      case RoomStatus::Joined: break;  // the server's "Joined" message sets the state
    }
    records::StreamEvent event = records::status_event(e.status, std::move(e.message));
    observe(event.record, mirk::crypto::RoomCrypto::EventOrigin::OwnStatus);
    queue_message(std::move(event.packed));
  }
  void operator()(brenn::client::RpcEvent& e) const {
    if (const auto* joined = std::get_if<records::JoinedEvent>(&e.record))
      ends.join->set_unless(join_state_of(*joined), &JoinState::is_final);
    observe(e.record, mirk::crypto::RoomCrypto::EventOrigin::Server);
    queue_message(std::move(e.packed));
  }
  void operator()(brenn::client::DatagramEvent& e) const {
    DatagramRecord record;
    if (ends.crypto) {
      std::optional<std::vector<std::uint8_t>> opened = ends.crypto->decrypt_incoming_datagram(
          e.sender_peer_id, brenn::common::datagram::read_at(e.places, e.payload.span()));
      if (!opened) return;  // unreadable under the room's keys: dropped
      record.bytes = brenn::common::Bytes(std::move(*opened));
    } else {
      record.bytes = std::move(e.payload);  // the connection's copy, which the Python bytes are made from
    }
    record.channel_mask = e.channel_mask;
    record.room_id = e.room ? e.room->id() : 0;
    record.peer_id = e.sender_peer_id;
    record.ssrc_id = e.stream_id;
    ends.datagrams.send(std::move(record));
  }
  void operator()(brenn::client::SocketMessageEvent& e) const {
    ends.sockets.send(SocketMessageRecord{std::move(e.socket), std::move(e.payload)});
  }
};

}  // namespace

brenn::client::EventCallback make_event_callback(BridgeEnds ends) {
  auto bridge = std::make_shared<Bridge>(Bridge{std::move(ends)});
  return [bridge](brenn::client::RoomEvent event) { std::visit(*bridge, event); };
}

}  // namespace jorv

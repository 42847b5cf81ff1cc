#include "src/room/event_bridge.hpp"

#include <string>
#include <utility>

#include "base/json.hpp"
#include "brenn/common/json_reader.hpp"

namespace jorv {

namespace json = brenn::common::json;
using brenn::client::RoomStatus;

std::string status_event_text(RoomStatus status, const std::string& message) {
  json::Object body;
  body.emplace("message", json::Value(message));
  body.emplace("status", json::Value(brenn::client::status_name(status)));
  json::Object event;
  event.emplace("RoomStatusChanged", json::Value(std::move(body)));
  return json::to_string(json::Value(std::move(event)));
}

std::optional<JoinState> joined_state_of(std::string_view text) {
  auto parsed = json::parse_json_value(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const json::Object& event = parsed.value().as_object();
  if (event.empty() || event.begin()->first != "Joined" || !event.begin()->second.is_object()) return std::nullopt;
  const json::Object& body = event.begin()->second.as_object();
  auto peer = body.find("own_peer_id");
  auto room = body.find("room_id");
  auto customer = body.find("customer");
  if (peer == body.end() || room == body.end() || customer == body.end()) return std::nullopt;
  // Non-negative integers are held as unsigned; negative ones and fractions are refused.
  if (!peer->second.is_u64() || !room->second.is_string() || !customer->second.is_string()) return std::nullopt;
  return JoinState::joined(static_cast<std::uint32_t>(peer->second.as_u64() & 0xffffffffu), room->second.as_string(),
                           customer->second.as_string());
}

namespace {

struct Bridge {
  BridgeEnds ends;

  void observe(const std::string& text, mirk::crypto::RoomCrypto::EventOrigin origin) const {
    if (ends.crypto) ends.crypto->observe_room_event(text, origin);
  }
  void queue_message(std::string text) const {
    ends.messages.send(MessageText(text.begin(), text.end()));
  }

  void operator()(brenn::client::StatusChangedEvent& e) const {
    switch (e.status) {
      case RoomStatus::Closed: ends.join->set(JoinState::closed(e.message)); break;
      case RoomStatus::Joining: ends.join->set(JoinState::joining()); break;
      case RoomStatus::Joined: break;  // the server's "Joined" message sets the state
    }
    std::string text = status_event_text(e.status, e.message);
    observe(text, mirk::crypto::RoomCrypto::EventOrigin::OwnStatus);
    queue_message(std::move(text));
  }
  void operator()(brenn::client::RpcEvent& e) const {
    if (auto joined = joined_state_of(e.json)) ends.join->set(std::move(*joined));
    observe(e.json, mirk::crypto::RoomCrypto::EventOrigin::Server);
    queue_message(std::move(e.json));
  }
  void operator()(brenn::client::DatagramEvent& e) const {
    std::vector<std::uint8_t> bytes = std::move(e.payload);
    if (ends.crypto) {
      std::optional<std::vector<std::uint8_t>> opened = ends.crypto->decrypt_incoming_datagram(e.sender_peer_id, bytes);
      if (!opened) return;  // unreadable under the room's keys: dropped
      bytes = std::move(*opened);
    }
    DatagramRecord record;
    record.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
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

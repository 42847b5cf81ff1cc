// Server events of the room stream and the application's outgoing calls, with the room filter's part.
#include "brenn/client_lib/room/dispatch.hpp"

#include "base/log.hpp"
#include "brenn/client_lib/connect.hpp"

namespace brenn::client {

namespace mp = common::msgpack;
using base::Err;
using common::records::UserData;

namespace {

const char* const kAbandonedText = "room has been abandoned";

bool key_is(const mp::Value& key, std::string_view name) {
  const auto* s = std::get_if<mp::String>(&key.storage());
  return s != nullptr && s->bytes == name;
}

mp::MapEntry* find_entry(mp::Value::Map& map, std::string_view name) {
  for (auto& e : map)
    if (key_is(e.key, name)) return &e;
  return nullptr;
}

base::Result<std::uint32_t, std::string> read_peer_id(mp::Value::Map& map, std::string_view name) {
  auto* e = find_entry(map, name);
  if (e != nullptr) {
    if (const auto* u = std::get_if<std::uint64_t>(&e->value.storage()); u != nullptr && *u <= 0xFFFFFFFFu)
      return static_cast<std::uint32_t>(*u);
  }
  return Err{std::string("invalid peer id")};
}

using common::records::UserDataMember;
// What a handler leaves to be written with the event: nothing, or a member's user data as the filter gave
// it back (the member's value in the map is a placeholder until then); the reason when it drops the event.
using HandlerResult = base::Result<std::optional<UserDataMember>, std::string>;

std::optional<UserDataMember> user_data_member(const char* name, Bytes bytes) {
  return UserDataMember{name, std::move(bytes)};
}

// The last entry of that name, as the program's dict keeps a repeated member.
const mp::Value* last_value(const mp::Value::Map& map, std::string_view name) {
  const mp::Value* found = nullptr;
  for (const auto& e : map)
    if (key_is(e.key, name)) found = &e.value;
  return found;
}

const std::string* text_value(const mp::Value* value) {
  const auto* s = value != nullptr ? std::get_if<mp::String>(&value->storage()) : nullptr;
  return s != nullptr && base::is_utf8(s->bytes) ? &s->bytes : nullptr;
}

// A Joined the room can take has a peer id of 32 bits and a room id and customer that are text, as the
// join state reads it (common::records::read_event_record); any other is dropped, the room's state as it was.
HandlerResult handle_joined(const std::weak_ptr<RoomHandle>& weak, mp::Value::Map& map) {
  auto room = weak.lock();
  if (!room) return Err{std::string(kAbandonedText)};
  const mp::Value* own = last_value(map, "own_peer_id");
  const auto* id = own != nullptr ? std::get_if<std::uint64_t>(&own->storage()) : nullptr;
  const std::string* room_id = text_value(last_value(map, "room_id"));
  if (id == nullptr || *id > 0xFFFFFFFFu || room_id == nullptr || text_value(last_value(map, "customer")) == nullptr)
    return Err{std::string("malformed Joined")};
  {
    RoomHandle::StateLock lock(*room);
    room->state().room_id = *room_id;
  }
  room->set_own_peer_id(static_cast<std::uint32_t>(*id));
  return std::optional<UserDataMember>{};
}

HandlerResult handle_new_reconnect_token(const std::weak_ptr<RoomHandle>& weak, mp::Value::Map& map) {
  auto room = weak.lock();
  if (!room) return Err{std::string(kAbandonedText)};
  if (auto* e = find_entry(map, "token")) {
    if (const auto* s = std::get_if<mp::String>(&e->value.storage())) {
      RoomHandle::StateLock lock(*room);
      room->state().token = s->bytes;
    }
  }
  return std::optional<UserDataMember>{};
}

HandlerResult handle_peer_joined(RoomFilter& filter, mp::Value::Map& map, PreparedUserData* prepared) {
  auto peer = read_peer_id(map, "peer_id");
  if (!peer.ok()) return Err{peer.error()};
  auto* e = find_entry(map, "user_data");
  Bytes bytes;
  if (e != nullptr) {
    if (auto* b = std::get_if<mp::Binary>(&e->value.storage()))
      bytes = std::move(b->bytes);
    else if (!std::holds_alternative<mp::Nil>(e->value.storage()))
      return Err{std::string("user_data must be binary")};
  }
  auto result = filter.incoming_prepared_user_data(peer.value(), std::move(bytes), prepared);
  if (!result) {
    if (e != nullptr) e->value = mp::Value(mp::Binary{});
    return std::optional<UserDataMember>{};
  }
  if (e == nullptr) {
    if (result->empty()) return std::optional<UserDataMember>{};
    map.push_back(mp::MapEntry{mp::Value("user_data"), mp::Value()});
  }
  return user_data_member("user_data", std::move(*result));
}

HandlerResult handle_peer_changed(RoomFilter& filter, mp::Value::Map& map, PreparedUserData* prepared) {
  auto peer = read_peer_id(map, "peer_id");
  if (!peer.ok()) return Err{peer.error()};
  auto* e = find_entry(map, "user_data");
  if (e == nullptr) return std::optional<UserDataMember>{};
  Bytes bytes;
  if (auto* b = std::get_if<mp::Binary>(&e->value.storage())) bytes = std::move(b->bytes);
  auto result = filter.incoming_prepared_user_data(peer.value(), std::move(bytes), prepared);
  if (!result) return Err{std::string("filter dropped user_data")};
  return user_data_member("user_data", std::move(*result));
}

HandlerResult handle_message_received(RoomFilter& filter, mp::Value::Map& map) {
  auto peer = read_peer_id(map, "sender_peer_id");
  if (!peer.ok()) return Err{peer.error()};
  auto* e = find_entry(map, "message");
  if (e == nullptr) return std::optional<UserDataMember>{};
  auto* b = std::get_if<mp::Binary>(&e->value.storage());
  if (b == nullptr) return Err{std::string("message must be binary")};
  auto result = filter.incoming_message(peer.value(), std::move(b->bytes));
  if (!result) return Err{std::string("filter dropped message")};
  return user_data_member("message", std::move(*result));
}

}  // namespace

bool is_event(const mp::Value& value) {
  const auto* outer = std::get_if<mp::Value::Map>(&value.storage());
  if (outer == nullptr || outer->empty()) return false;
  const auto& first = outer->front();
  return std::holds_alternative<mp::String>(first.key.storage()) &&
         std::holds_alternative<mp::Value::Map>(first.value.storage());
}

void count_dropped_event(const std::weak_ptr<RoomHandle>& room) {
  if (auto handle = room.lock()) handle->count_dropped_event();
}

std::shared_ptr<PreparedUserData> prepare_event(RoomFilter& filter, mp::Value& value) {
  if (!is_event(value)) return nullptr;
  auto& first = std::get<mp::Value::Map>(value.storage()).front();
  const std::string& event = std::get<mp::String>(first.key.storage()).bytes;
  if (event != "PeerJoined" && event != "PeerChanged") return nullptr;
  auto& body = std::get<mp::Value::Map>(first.value.storage());
  // The entries the handlers read.
  auto peer = read_peer_id(body, "peer_id");
  const auto* e = find_entry(body, "user_data");
  if (!peer.ok() || e == nullptr) return nullptr;
  const auto* b = std::get_if<mp::Binary>(&e->value.storage());
  if (b == nullptr) return nullptr;
  return filter.prepare_incoming_user_data(peer.value(), b->bytes);
}

std::optional<HandledEvent> handle_event(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter, mp::Value& value,
                                         PreparedUserData* prepared) {
  if (!is_event(value)) {
    count_dropped_event(room);
    return std::nullopt;
  }
  auto& first = std::get<mp::Value::Map>(value.storage()).front();
  const std::string& event = std::get<mp::String>(first.key.storage()).bytes;
  auto& body = std::get<mp::Value::Map>(first.value.storage());

  HandlerResult r = std::optional<UserDataMember>{};
  if (event == "Joined") r = handle_joined(room, body);
  else if (event == "PeerJoined") r = handle_peer_joined(filter, body, prepared);
  else if (event == "PeerChanged") r = handle_peer_changed(filter, body, prepared);
  else if (event == "MessageReceived") r = handle_message_received(filter, body);
  else if (event == "NewReconnectToken") r = handle_new_reconnect_token(room, body);

  if (!r.ok()) {
    if (base::log_enabled()) base::log(kFilterLogTarget, base::Level::Debug, "dropped event because " + r.error());
    count_dropped_event(room);
    return std::nullopt;
  }
  return HandledEvent{std::move(r).value()};
}

common::records::StreamEvent written_event(const mp::Value& value, const HandledEvent& handled) {
  if (handled.user_data) return common::records::server_event(value, *handled.user_data);
  return common::records::server_event(value);
}

std::optional<common::records::StreamEvent> filter_event(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter,
                                                         mp::Value value, PreparedUserData* prepared) {
  auto handled = handle_event(room, filter, value, prepared);
  if (!handled) return std::nullopt;
  return bounded_event(room, written_event(value, *handled));
}

std::optional<common::records::StreamEvent> bounded_event(const std::weak_ptr<RoomHandle>& room,
                                                          common::records::StreamEvent event) {
  if (common::records::names_within_bound(event.packed)) return event;
  if (base::log_enabled()) base::log(kWorkerLogTarget, base::Level::Warn, kKeyBoundText);
  count_dropped_event(room);
  return std::nullopt;
}

base::Result<std::optional<mp::Value>, RoomError> decode_room_event(std::span<const std::uint8_t> bytes) {
  auto value = common::msgpack::read_msgpack_value(bytes, kValueDepthLimit);
  if (!value.ok()) return Err{RoomError{RoomError::Decode{value.error().display()}}};
  if (!is_event(value.value().value)) return std::optional<mp::Value>{};
  return std::optional<mp::Value>{std::move(value).value().value};
}

void deliver_rpc(const std::weak_ptr<RoomHandle>& room, common::records::StreamEvent event) {
  if (auto handle = room.lock(); handle && handle->downstream())
    deliver_event(handle->downstream(), RpcEvent{std::move(event.packed), std::move(event.record)});
}

base::VoidResult<RoomError> handle_room_message(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter,
                                                std::span<const std::uint8_t> bytes) {
  auto value = common::msgpack::read_msgpack_value(bytes, kValueDepthLimit);
  if (!value.ok()) return Err{RoomError{RoomError::Decode{value.error().display()}}};
  auto event = filter_event(room, filter, std::move(value).value().value);
  if (event) deliver_rpc(room, std::move(*event));
  return base::Unit{};
}

namespace {

std::optional<std::string> over_limit(const char* what, std::size_t size) {
  if (size <= kMaxPeerValueBytes) return std::nullopt;
  return std::string(what) + " of " + std::to_string(size) + " bytes is larger than a room accepts (" +
         std::to_string(kMaxPeerValueBytes) + " bytes)";
}

}  // namespace

std::optional<std::string> oversized_value(const common::records::Call& call, std::size_t filter_growth) {
  using namespace common::records;
  const UserData* data = nullptr;
  const char* what = "message";
  if (const auto* send = std::get_if<SendMessage>(&call)) {
    data = &send->message;
  } else if (const auto* change = std::get_if<ChangeSelf>(&call); change && change->change.user_data) {
    data = &*change->change.user_data;
    what = "user_data";
  }
  if (data == nullptr) return std::nullopt;
  auto packed = pack_user_data(*data);
  if (!packed.ok()) return std::nullopt;  // prepare_call gives the reason
  return over_limit(what, packed.value().bytes().size() + filter_growth);
}

base::Result<std::optional<common::records::Call>, std::string> prepare_call(const std::weak_ptr<RoomHandle>& weak,
                                                                             RoomFilter& filter,
                                                                             common::records::Call call) {
  using namespace common::records;
  using Out = base::Result<std::optional<Call>, std::string>;
  if (std::holds_alternative<Ping>(call)) return std::optional<Call>(std::move(call));

  if (auto* masks = std::get_if<SetChannelMasks>(&call)) {
    auto room = weak.lock();
    if (room) {
      RoomHandle::StateLock lock(*room);
      auto& stored = room->state().channel_masks;
      if (masks->reset) stored.clear();
      for (const auto& [peer, mask] : masks->masks) {
        if (peer.value != 0) continue;
        auto it = std::find_if(stored.begin(), stored.end(), [](const ChannelMaskEntry& e) { return e.first.value == 0; });
        if (mask == common::ChannelMask::all()) {
          if (it != stored.end()) stored.erase(it);
        } else if (it != stored.end()) {
          it->second = mask;
        } else {
          stored.emplace_back(PeerId{0}, mask);
        }
      }
    }
    return std::optional<Call>(std::move(call));
  }

  if (auto* change = std::get_if<ChangeSelf>(&call)) {
    if (!change->change.user_data) return std::optional<Call>(std::move(call));
    auto packed = pack_user_data(*change->change.user_data);
    if (!packed.ok()) return Out(Err{packed.error().display()});
    auto room = weak.lock();
    if (!room) return Out(Err{std::string(kAbandonedText)});
    {
      RoomHandle::StateLock lock(*room);
      room->state().user_data = packed.value();
    }
    auto filtered = filter.outgoing_user_data(packed.value().bytes());
    if (!filtered) return Out(Err{std::string("filter dropped user_data")});
    if (auto refused = over_limit("user_data", filtered->size())) return Out(Err{std::move(*refused)});
    change->change.user_data = UserData::binary(std::move(*filtered));
    return std::optional<Call>(std::move(call));
  }

  auto& send = std::get<SendMessage>(call);
  auto packed = pack_user_data(send.message);
  if (!packed.ok()) return Out(Err{packed.error().display()});
  auto filtered = filter.outgoing_message(packed.value().bytes());
  if (!filtered) return Out(Err{std::string("filter dropped message")});
  if (auto refused = over_limit("message", filtered->size())) return Out(Err{std::move(*refused)});
  send.message = UserData::binary(std::move(*filtered));
  return std::optional<Call>(std::move(call));
}

}  // namespace brenn::client

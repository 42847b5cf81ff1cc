// Server events of the room stream and the application's outgoing calls, with the room filter's part.
#include "brenn/client_lib/room/dispatch.hpp"

#include <cstring>

#include "base/log.hpp"
#include "brenn/client_lib/connect.hpp"

namespace brenn::client {

namespace mp = common::msgpack;
using base::Err;
using common::records::UserData;

namespace {

const char* const kAbandonedText = "room has been abandoned";

using common::records::PackedBytes;

// The first entry of that name decides (common::records::first_member).
base::Result<std::uint32_t, std::string> read_peer_id(PackedBytes body, std::string_view name) {
  if (const auto value = common::records::first_member(body, name)) {
    if (const auto u = common::records::packed_unsigned(*value); u && *u <= 0xFFFFFFFFu)
      return static_cast<std::uint32_t>(*u);
  }
  return Err{std::string("invalid peer id")};
}

using common::records::UserDataMember;
// What a handler leaves to be written with the event: nothing, or a member's user data as the filter gave
// it back (in place of the member's value, or appended to the body); the reason when it drops the event.
using HandlerResult = base::Result<HandledEvent, std::string>;

HandledEvent user_data_member(const char* name, Bytes bytes, bool append = false) {
  return HandledEvent{UserDataMember{name, std::move(bytes)}, append};
}

// A string that is text (UTF-8), read from the last entry of that name, as the program's dict keeps a
// repeated member.
std::optional<std::string_view> text_value(PackedBytes body, std::string_view name) {
  const auto value = common::records::last_member(body, name);
  const auto s = value ? common::records::packed_string(*value) : std::nullopt;
  if (!s || !base::is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size()))) return std::nullopt;
  return s;
}

// The bytes of binary user data or a message for the filter (which takes them over): those take_handed_bytes
// moved out of the event when there are any, else a copy.
Bytes binary_bytes(PackedBytes value, Bytes* handed) {
  if (handed) return std::move(*handed);
  const auto b = common::records::packed_binary(value);
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

// The member of an event's body whose binary bytes its handler hands the filter: a peer's message or user
// data.
std::optional<std::string_view> handed_member(std::string_view event_name) {
  if (event_name == "MessageReceived") return "message";
  if (event_name == "PeerJoined" || event_name == "PeerChanged") return "user_data";
  return std::nullopt;
}

// A Joined the room can take has a peer id of 32 bits and a room id and customer that are text, as the
// join state reads it (common::records::read_event_record). One whose peer id lies beyond 32 bits is dropped:
// the join state would take the id's low 32 bits and name another peer. Any other malformed Joined goes on to
// the program as the server sent it, while the room keeps the id and name it had, as the join state does.
HandlerResult handle_joined(const std::weak_ptr<RoomHandle>& weak, PackedBytes body) {
  auto room = weak.lock();
  if (!room) return Err{std::string(kAbandonedText)};
  const auto own = common::records::last_member(body, "own_peer_id");
  // None where the id is missing, or is no integer that is not negative.
  const std::optional<std::uint64_t> id = own ? common::records::packed_unsigned(*own) : std::nullopt;
  if (id && *id > 0xFFFFFFFFu) return Err{std::string("own_peer_id beyond 32 bits")};
  const auto room_id = text_value(body, "room_id");
  if (!id || !room_id || !text_value(body, "customer")) return HandledEvent{};
  {
    RoomHandle::StateLock lock(*room);
    room->state().room_id = std::string(*room_id);
  }
  room->set_own_peer_id(static_cast<std::uint32_t>(*id));
  return HandledEvent{};
}

HandlerResult handle_new_reconnect_token(const std::weak_ptr<RoomHandle>& weak, PackedBytes body) {
  auto room = weak.lock();
  if (!room) return Err{std::string(kAbandonedText)};
  if (const auto value = common::records::first_member(body, "token")) {
    if (const auto s = common::records::packed_string(*value)) {
      RoomHandle::StateLock lock(*room);
      room->state().token = std::string(*s);
    }
  }
  return HandledEvent{};
}

HandlerResult handle_peer_joined(RoomFilter& filter, PackedBytes body, PreparedUserData* prepared, Bytes* handed) {
  auto peer = read_peer_id(body, "peer_id");
  if (!peer.ok()) return Err{peer.error()};
  const auto value = common::records::first_member(body, "user_data");
  Bytes bytes;
  if (value) {
    if (common::records::packed_binary(*value)) bytes = binary_bytes(*value, handed);
    else if (!common::records::is_packed_nil(*value)) return Err{std::string("user_data must be binary")};
  }
  auto result = filter.incoming_prepared_user_data(peer.value(), std::move(bytes), prepared);
  if (!result) {
    // Refused: the member's value becomes empty binary, which empty user data writes as.
    if (value) return user_data_member("user_data", Bytes{});
    return HandledEvent{};
  }
  if (!value) {
    if (result->empty()) return HandledEvent{};
    return user_data_member("user_data", std::move(*result), /*append=*/true);
  }
  return user_data_member("user_data", std::move(*result));
}

HandlerResult handle_peer_changed(RoomFilter& filter, PackedBytes body, PreparedUserData* prepared, Bytes* handed) {
  auto peer = read_peer_id(body, "peer_id");
  if (!peer.ok()) return Err{peer.error()};
  const auto value = common::records::first_member(body, "user_data");
  if (!value) return HandledEvent{};
  auto result = filter.incoming_prepared_user_data(peer.value(), binary_bytes(*value, handed), prepared);
  if (!result) return Err{std::string("filter dropped user_data")};
  return user_data_member("user_data", std::move(*result));
}

HandlerResult handle_message_received(RoomFilter& filter, PackedBytes body, Bytes* handed) {
  auto peer = read_peer_id(body, "sender_peer_id");
  if (!peer.ok()) return Err{peer.error()};
  const auto value = common::records::first_member(body, "message");
  if (!value) return HandledEvent{};
  if (!common::records::packed_binary(*value)) return Err{std::string("message must be binary")};
  auto result = filter.incoming_message(peer.value(), binary_bytes(*value, handed));
  if (!result) return Err{std::string("filter dropped message")};
  return user_data_member("message", std::move(*result));
}

}  // namespace

void count_dropped_event(const std::weak_ptr<RoomHandle>& room) {
  if (auto handle = room.lock()) handle->count_dropped_event();
}

std::shared_ptr<PreparedUserData> prepare_event(RoomFilter& filter, const common::records::PackedEvent& event,
                                                const Bytes* handed) {
  const std::string_view name = event.name();
  if (name != "PeerJoined" && name != "PeerChanged") return nullptr;
  // The members the handlers read.
  const PackedBytes body = event.body();
  auto peer = read_peer_id(body, "peer_id");
  const auto value = common::records::first_member(body, "user_data");
  if (!peer.ok() || !value) return nullptr;
  const auto bytes = common::records::packed_binary(*value);
  if (!bytes) return nullptr;
  return filter.prepare_incoming_user_data(peer.value(), handed ? PackedBytes(*handed) : *bytes);
}

std::optional<HandledEvent> handle_event(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter,
                                         const common::records::PackedEvent& event, PreparedUserData* prepared,
                                         Bytes* handed) {
  const std::string_view name = event.name();
  const PackedBytes body = event.body();
  HandlerResult r = HandledEvent{};
  if (name == "Joined") r = handle_joined(room, body);
  else if (name == "PeerJoined") r = handle_peer_joined(filter, body, prepared, handed);
  else if (name == "PeerChanged") r = handle_peer_changed(filter, body, prepared, handed);
  else if (name == "MessageReceived") r = handle_message_received(filter, body, handed);
  else if (name == "NewReconnectToken") r = handle_new_reconnect_token(room, body);

  if (!r.ok()) {
    if (base::log_enabled()) base::log(kFilterLogTarget, base::Level::Debug, "dropped event because " + r.error());
    count_dropped_event(room);
    return std::nullopt;
  }
  return std::move(r).value();
}

common::records::StreamEvent written_event(const common::records::PackedEvent& event, const HandledEvent& handled) {
  if (handled.user_data) return common::records::server_event(event, *handled.user_data, handled.append);
  return common::records::server_event(event);
}

std::optional<common::records::StreamEvent> filter_event(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter,
                                                         const common::records::PackedEvent& event,
                                                         PreparedUserData* prepared) {
  auto handled = handle_event(room, filter, event, prepared);
  if (!handled) return std::nullopt;
  return bounded_event(room, written_event(event, *handled));
}

std::optional<common::records::StreamEvent> bounded_event(const std::weak_ptr<RoomHandle>& room,
                                                          common::records::StreamEvent event) {
  if (common::records::names_within_bound(event.packed)) return event;
  if (base::log_enabled()) base::log(kWorkerLogTarget, base::Level::Warn, kKeyBoundText);
  count_dropped_event(room);
  return std::nullopt;
}

base::Result<std::optional<common::records::PackedEvent>, RoomError> decode_room_event(
    std::span<const std::uint8_t> bytes) {
  // Walked, not built: the event's values become the program's straight from these bytes, and a value that
  // is no event is dropped with nothing made of it.
  mp::MeasureState state;
  const auto walked = mp::walk_values(bytes, state, {.contents_within = true, .levels = kValueDepthLimit});
  if (!walked.ok())
    return Err{RoomError{RoomError::Decode{mp::walk_stop_error(walked.error(), bytes, state).display()}}};
  return common::records::PackedEvent::of(bytes.first(walked.value()));
}

std::optional<HandedBytes> take_handed_bytes(std::vector<std::uint8_t>& bytes,
                                             const common::records::PackedEvent& event) {
  const auto member = handed_member(event.name());
  const auto value = member ? common::records::first_member(event.body(), *member) : std::nullopt;
  const auto data = value ? common::records::packed_binary(*value) : std::nullopt;
  if (!data) return std::nullopt;
  // The event with empty binary (0xc4 0x00) in the place of the member's value: a map's header counts its
  // entries, not its bytes, so the rest of the event reads as before.
  const auto offset = [&bytes](const std::uint8_t* p) { return static_cast<std::size_t>(p - bytes.data()); };
  const std::size_t event_start = offset(event.bytes().data());
  const std::size_t event_end = event_start + event.bytes().size();
  const std::size_t start = offset(value->data());
  const std::size_t end = start + value->size();
  std::vector<std::uint8_t> rest;
  rest.reserve(event_end - event_start - value->size() + 2);
  rest.insert(rest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(event_start),
              bytes.begin() + static_cast<std::ptrdiff_t>(start));
  rest.push_back(0xc4);
  rest.push_back(0x00);
  rest.insert(rest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end),
              bytes.begin() + static_cast<std::ptrdiff_t>(event_end));
  // The member's bytes where the buffer begins: moved within it, never a second buffer of their size.
  const std::size_t from = offset(data->data());
  const std::size_t size = data->size();
  std::memmove(bytes.data(), bytes.data() + from, size);
  bytes.resize(size);
  Bytes handed = std::move(bytes);
  bytes = std::move(rest);
  auto rest_event = common::records::PackedEvent::of(bytes);
  if (!rest_event) return std::nullopt;  // cannot happen: the same map, with one value of the same kind
  return HandedBytes{*rest_event, std::move(handed)};
}

void deliver_rpc(const std::weak_ptr<RoomHandle>& room, common::records::StreamEvent event) {
  if (auto handle = room.lock(); handle && handle->downstream())
    deliver_event(handle->downstream(), RpcEvent{std::move(event.packed), std::move(event.record)});
}

base::VoidResult<RoomError> handle_room_message(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter,
                                                std::span<const std::uint8_t> bytes) {
  JORV_TRY(const std::optional<common::records::PackedEvent> decoded, decode_room_event(bytes));
  if (!decoded) {
    count_dropped_event(room);
    return base::Unit{};
  }
  auto event = filter_event(room, filter, *decoded);
  if (event) deliver_rpc(room, std::move(*event));
  return base::Unit{};
}

namespace {

std::optional<std::string> over_limit(const char* what, std::size_t size) {
  if (size <= kMaxPeerValueBytes) return std::nullopt;
  return oversized_text(what, size, false);
}

}  // namespace

std::string oversized_text(const char* what, std::size_t size, bool at_least) {
  return std::string(what) + " of " + (at_least ? "at least " : "") + std::to_string(size) +
         " bytes is larger than a room accepts (" + std::to_string(kMaxPeerValueBytes) + " bytes)";
}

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

#include "brenn/common/records/room_events.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "brenn/common/json_reader.hpp"

namespace brenn::common::records {

namespace mp = msgpack;

const char* status_name(RoomStatus status) {
  switch (status) {
    case RoomStatus::Joining: return "joining";
    case RoomStatus::Joined: return "joined";
    case RoomStatus::Closed: return "closed";
  }
  return "closed";
}

// ---- The JSON writer ---------------------------------------------------------------------------------------

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Writes a map key as a JSON string; false for keys without one.
bool write_key(std::string& out, const mp::Value& key) {
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, mp::String>) {
          if (!base::is_utf8(as_bytes(k.bytes))) return false;
          base::json::write_string(out, k.bytes);
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += k ? "\"true\"" : "\"false\"";
          return true;
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += '"' + std::to_string(k) + '"';
          return true;
        } else if constexpr (std::is_same_v<T, float>) {
          if (!std::isfinite(k)) return false;
          out += '"' + base::json::format_f32(k) + '"';
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(k)) return false;
          out += '"' + base::json::format_f64(k) + '"';
          return true;
        } else {
          return false;
        }
      },
      key.storage());
}

// `containers` is how many nested arrays and maps may still open here; false past it.
bool write_json(std::string& out, const mp::Value& value, int containers) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mp::Nil>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, float>) {
          out += std::isfinite(v) ? base::json::format_f32(v) : "null";
        } else if constexpr (std::is_same_v<T, double>) {
          out += std::isfinite(v) ? base::json::format_f64(v) : "null";
        } else if constexpr (std::is_same_v<T, mp::String>) {
          if (base::is_utf8(as_bytes(v.bytes))) base::json::write_string(out, v.bytes);
          else write_byte_array(out, as_bytes(v.bytes));
        } else if constexpr (std::is_same_v<T, mp::Binary>) {
          write_byte_array(out, v.bytes);
        } else if constexpr (std::is_same_v<T, mp::Value::Array>) {
          if (containers == 0) return false;
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            if (!write_json(out, v[i], containers - 1)) return false;
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, mp::Value::Map>) {
          if (containers == 0) return false;
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            if (!write_key(out, v[i].key)) return false;
            out += ':';
            if (!write_json(out, v[i].value, containers - 1)) return false;
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, mp::Ext>) {
          out += '[' + std::to_string(v.type) + ',';
          write_byte_array(out, v.data);
          out += ']';
        }
        return true;
      },
      value.storage());
}

}  // namespace

std::optional<std::string> value_to_json(const mp::Value& value) {
  std::string out;
  // The decoder has bounded the nesting already.
  if (!write_json(out, value, std::numeric_limits<int>::max())) return std::nullopt;
  return out;
}

std::string user_data_json(std::span<const std::uint8_t> user_data) {
  // The decoder counts every value as a level, the innermost scalar too; the limit is on arrays and maps.
  auto read = mp::read_msgpack_value(user_data, json::kUserDataLevels + 1);
  if (read.ok() && read.value().remaining == 0) {
    std::string out;
    if (write_json(out, read.value().value, json::kUserDataLevels)) return out;
  }
  std::string out;
  write_byte_array(out, user_data);
  return out;
}

std::string peer_changed_json(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  std::string out;
  out.reserve(128);
  out += "{\"PeerChanged\":{\"peer_id\":";
  out += std::to_string(peer_id);
  out += ",\"user_data\":";
  out += user_data_json(user_data);
  out += "}}";
  return out;
}

// ---- The typed records -------------------------------------------------------------------------------------

namespace {

const mp::String* string_of(const mp::Value& value) { return std::get_if<mp::String>(&value.storage()); }

bool key_is(const mp::Value& key, std::string_view name) {
  const auto* s = string_of(key);
  return s != nullptr && s->bytes == name;
}

// The value of the last entry named `name`; a repeated member counts by its last entry, as the message
// stream's reader takes it.
const mp::Value* last_entry(const mp::Value::Map& map, std::string_view name) {
  const mp::Value* found = nullptr;
  for (const auto& e : map)
    if (key_is(e.key, name)) found = &e.value;
  return found;
}

// A string that the JSON text carries as a string (one that is not UTF-8 becomes an array of bytes).
const std::string* text_of(const mp::Value* value) {
  const auto* s = value != nullptr ? string_of(*value) : nullptr;
  return s != nullptr && base::is_utf8(as_bytes(s->bytes)) ? &s->bytes : nullptr;
}

// Whether "Joined" is the least key of the event. Keys are compared in their JSON text: numbers begin
// with a digit or '-', which sort before every letter, booleans ("true", "false") after "Joined".
bool joined_is_least_key(const mp::Value::Map& event) {
  bool seen = false;
  for (const auto& e : event) {
    if (std::holds_alternative<bool>(e.key.storage())) continue;
    const auto* s = string_of(e.key);
    if (s == nullptr) return false;
    const int order = s->bytes.compare("Joined");
    if (order < 0) return false;
    seen = seen || order == 0;
  }
  return seen;
}

EventRecord read_joined(const mp::Value::Map& event) {
  if (!joined_is_least_key(event)) return OtherEvent{};
  const auto* body = std::get_if<mp::Value::Map>(&last_entry(event, "Joined")->storage());
  if (body == nullptr) return OtherEvent{};
  const mp::Value* peer = last_entry(*body, "own_peer_id");
  const auto* own = peer != nullptr ? std::get_if<std::uint64_t>(&peer->storage()) : nullptr;
  const std::string* room = text_of(last_entry(*body, "room_id"));
  const std::string* customer = text_of(last_entry(*body, "customer"));
  if (own == nullptr || room == nullptr || customer == nullptr) return OtherEvent{};
  return JoinedEvent{static_cast<std::uint32_t>(*own & 0xffffffffu), *room, *customer};
}

EventRecord read_peer_left(const mp::Value::Map& event) {
  if (event.size() != 1 || !key_is(event.front().key, "PeerLeft")) return OtherEvent{};
  const auto* body = std::get_if<mp::Value::Map>(&event.front().value.storage());
  if (body == nullptr) return OtherEvent{};
  const mp::Value* peer = nullptr;
  for (const auto& e : *body) {
    if (!key_is(e.key, "peer_id")) continue;
    if (peer != nullptr) return OtherEvent{};  // the member twice
    peer = &e.value;
  }
  const auto* id = peer != nullptr ? std::get_if<std::uint64_t>(&peer->storage()) : nullptr;
  if (id == nullptr || *id > 0xffffffffu) return OtherEvent{};
  return PeerLeftEvent{static_cast<std::uint32_t>(*id)};
}

}  // namespace

EventRecord read_event_record(const mp::Value& event) {
  const auto* map = std::get_if<mp::Value::Map>(&event.storage());
  if (map == nullptr) return OtherEvent{};
  EventRecord joined = read_joined(*map);
  if (!std::holds_alternative<OtherEvent>(joined)) return joined;
  return read_peer_left(*map);
}

std::optional<StreamEvent> server_event(const mp::Value& event) {
  auto json = value_to_json(event);
  if (!json) return std::nullopt;
  return StreamEvent{read_event_record(event), std::move(*json)};
}

StreamEvent status_event(RoomStatus status, std::string message) {
  std::string out = "{\"RoomStatusChanged\":{\"message\":";
  base::json::write_string(out, message);
  out += ",\"status\":\"";
  out += status_name(status);
  out += "\"}}";
  return StreamEvent{RoomStatusChangedEvent{status, std::move(message)}, std::move(out)};
}

}  // namespace brenn::common::records

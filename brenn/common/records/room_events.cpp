#include "brenn/common/records/room_events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/records/packed_event.hpp"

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

bool write_json(std::string& out, const mp::Value& value, int containers, std::size_t limit);
std::size_t packed_size(const mp::Value& value);

// The member name of a key that has a JSON string form of its own; false for any other key.
bool simple_key_name(std::string& out, const mp::Value& key) {
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, mp::String>) {
          if (!base::is_utf8(as_bytes(k.bytes))) return false;
          out += k.bytes;
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += k ? "true" : "false";
          return true;
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += std::to_string(k);
          return true;
        } else if constexpr (std::is_same_v<T, float>) {
          if (!std::isfinite(k)) return false;
          out += base::json::format_f32(k);
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(k)) return false;
          out += base::json::format_f64(k);
          return true;
        } else {
          return false;
        }
      },
      key.storage());
}

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The name of any key into `name`, at most `limit` characters: false past it. A key that is no string is
// named by its JSON text, whose own map keys are named so in turn and escaped again as strings: the text
// may double with every level of keys inside keys, so it gets no further than the key's bound. Keys inside
// a key share that key's bound (`limit` is then finite), which holds their texts too.
bool bounded_name(std::string& name, const mp::Value& key, int containers, std::size_t limit) {
  if (simple_key_name(name, key)) return name.size() <= limit;
  if (limit == kNoLimit) limit = key_name_bound(packed_size(key));
  return write_json(name, key, containers, limit);
}

// `containers` is how many nested arrays and maps may still open here; false past it. A key's own JSON
// text is bounded by the value's nesting as well. `limit` bounds out's length: false past it.
bool write_key(std::string& out, const mp::Value& key, int containers, std::size_t limit) {
  std::string name;
  if (out.size() > limit || !bounded_name(name, key, containers, limit == kNoLimit ? kNoLimit : limit - out.size()))
    return false;
  base::json::write_string(out, name);
  return out.size() <= limit;
}

bool write_json(std::string& out, const mp::Value& value, int containers, std::size_t limit) {
  const bool ok = std::visit(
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
            if (!write_json(out, v[i], containers - 1, limit)) return false;
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, mp::Value::Map>) {
          if (containers == 0) return false;
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            if (!write_key(out, v[i].key, containers - 1, limit)) return false;
            out += ':';
            if (!write_json(out, v[i].value, containers - 1, limit)) return false;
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
  return ok && out.size() <= limit;
}

// The lengths come from a MessagePack value or from this process, both below 2^32.
std::uint32_t length_of(std::size_t n) { return static_cast<std::uint32_t>(n); }

void pack(mp::Sink& sink, const mp::Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mp::Nil>) {
          mp::write_nil(sink);
        } else if constexpr (std::is_same_v<T, bool>) {
          mp::write_bool(sink, v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          mp::write_uint(sink, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          mp::write_sint(sink, v);
        } else if constexpr (std::is_same_v<T, float>) {
          mp::write_f32(sink, v);
        } else if constexpr (std::is_same_v<T, double>) {
          mp::write_f64(sink, v);
        } else if constexpr (std::is_same_v<T, mp::String>) {
          if (base::is_utf8(as_bytes(v.bytes))) mp::write_str(sink, v.bytes);
          else mp::write_bin(sink, as_bytes(v.bytes));
        } else if constexpr (std::is_same_v<T, mp::Binary>) {
          mp::write_bin(sink, v.bytes);
        } else if constexpr (std::is_same_v<T, mp::Value::Array>) {
          mp::write_array_header(sink, length_of(v.size()));
          for (const auto& item : v) pack(sink, item);
        } else if constexpr (std::is_same_v<T, mp::Value::Map>) {
          mp::write_map_header(sink, length_of(v.size()));
          for (const auto& e : v) {
            pack(sink, e.key);
            pack(sink, e.value);
          }
        } else if constexpr (std::is_same_v<T, mp::Ext>) {
          mp::write_ext(sink, v.type, v.data);
        }
      },
      value.storage());
}

}  // namespace

std::optional<std::string> key_name(const mp::Value& key) {
  std::string out;
  // The decoder has bounded the nesting already.
  if (!bounded_name(out, key, std::numeric_limits<int>::max(), kNoLimit)) return std::nullopt;
  return out;
}

std::string value_to_json(const mp::Value& value) {
  std::string out;
  if (!write_json(out, value, std::numeric_limits<int>::max(), kNoLimit)) return "null";  // a key named by more than its bound
  return out;
}

namespace {

std::size_t packed_size(const mp::Value& value) {
  std::vector<std::uint8_t> out;
  mp::Sink sink(out);
  pack(sink, value);
  return out.size();
}

}  // namespace

bool names_within_bound(std::span<const std::uint8_t> packed) {
  // One walk of the value: a key that is no string is read whole and named, then stepped over; the rest is
  // only walked. Bytes the walk cannot go through are left to the reader of the value, which refuses them.
  const mp::KeyVisitor name_key = [&](std::size_t at) -> mp::KeyVisit {
    if (mp::family(packed[at]) == mp::Family::Str) return {};
    auto key = mp::read_msgpack_value(packed.subspan(at), json::kMessageTextLevels);
    if (!key.ok() || !key_name(key.value().value)) return {.then = mp::KeyVisit::Then::Refuse};
    return {.then = mp::KeyVisit::Then::SkipTo, .end = packed.size() - key.value().remaining};
  };
  mp::MeasureState state;
  const auto walked = mp::walk_values(packed, state, {.on_key = &name_key});
  return walked.ok() || walked.error() != mp::WalkStop::Refused;
}

std::vector<std::uint8_t> pack_value(const mp::Value& value) {
  std::vector<std::uint8_t> out;
  mp::Sink sink(out);
  pack(sink, value);
  return out;
}

mp::Value user_data_value(std::span<const std::uint8_t> user_data) {
  auto read = mp::read_msgpack_value(user_data, json::kUserDataLevels);
  if (read.ok() && read.value().remaining == 0) return std::move(read).value().value;
  return mp::Value(mp::Binary{std::vector<std::uint8_t>(user_data.begin(), user_data.end())});
}

std::string user_data_json(std::span<const std::uint8_t> user_data) {
  return value_to_json(user_data_value(user_data));
}

std::vector<std::uint8_t> peer_changed_event(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  mp::Value::Map body;
  body.push_back(mp::MapEntry{mp::Value("peer_id"), mp::Value(static_cast<std::uint64_t>(peer_id))});
  body.push_back(mp::MapEntry{mp::Value("user_data"), user_data_value(user_data)});
  mp::Value::Map event;
  event.push_back(mp::MapEntry{mp::Value("PeerChanged"), mp::Value(std::move(body))});
  return pack_value(mp::Value(std::move(event)));
}

// ---- The typed records ----------------------------------------------------------------------------------

// The rules are read from the event's compact form (packed_event.cpp), where the room's worker reads them.
EventRecord read_event_record(const mp::Value& event) { return read_event_record(pack_value(event)); }

StreamEvent server_event(const mp::Value& event) { return StreamEvent{read_event_record(event), pack_value(event)}; }

namespace {

// User data in the stream's form: the bytes themselves when they are one value (the stream's reader takes
// every form of a value), else binary of them.
void write_user_data(mp::Sink& sink, std::span<const std::uint8_t> bytes) {
  if (mp::is_one_value(bytes, json::kUserDataLevels)) sink.write(bytes);
  else mp::write_bin(sink, bytes);
}

bool key_is(const mp::Value& key, std::string_view name) {
  const auto* s = std::get_if<mp::String>(&key.storage());
  return s != nullptr && s->bytes == name;
}

}  // namespace

StreamEvent server_event(const mp::Value& event, const UserDataMember& member) {
  const auto* map = std::get_if<mp::Value::Map>(&event.storage());
  const auto* body =
      map != nullptr && !map->empty() ? std::get_if<mp::Value::Map>(&map->front().value.storage()) : nullptr;
  if (body == nullptr) return server_event(event);
  std::vector<std::uint8_t> out;
  out.reserve(member.bytes.size() + 64);
  mp::Sink sink(out);
  mp::write_map_header(sink, length_of(map->size()));
  pack(sink, map->front().key);
  mp::write_map_header(sink, length_of(body->size()));
  bool written = false;
  for (const auto& e : *body) {
    pack(sink, e.key);
    if (!written && key_is(e.key, member.name)) {
      write_user_data(sink, member.bytes);
      written = true;
    } else {
      pack(sink, e.value);
    }
  }
  for (std::size_t i = 1; i < map->size(); ++i) {
    pack(sink, (*map)[i].key);
    pack(sink, (*map)[i].value);
  }
  return StreamEvent{read_event_record(event), std::move(out)};
}

StreamEvent status_event(RoomStatus status, std::string message) {
  mp::Value::Map body;
  body.push_back(mp::MapEntry{mp::Value("message"), mp::Value(mp::String{base::utf8_lossy(as_bytes(message))})});
  body.push_back(mp::MapEntry{mp::Value("status"), mp::Value(status_name(status))});
  mp::Value::Map event;
  event.push_back(mp::MapEntry{mp::Value("RoomStatusChanged"), mp::Value(std::move(body))});
  return StreamEvent{RoomStatusChangedEvent{status, std::move(message)}, pack_value(mp::Value(std::move(event)))};
}

}  // namespace brenn::common::records

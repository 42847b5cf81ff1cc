/*
 * Reads server events where they lie in their MessagePack bytes and rewrites them in compact form
 * without building a msgpack::Value tree. for_each_member walks a map by measuring each key and
 * value with walk_values; the member lookups, PackedEvent::of and the record readers all rest on
 * it. read_event_record tries Joined, then PeerLeft, and otherwise gives OtherEvent. repack_value
 * writes one value in its shortest forms by counting the values still to come, and server_event
 * uses it for a whole event or around a body whose user-data member is replaced or appended. Every
 * reader expects a whole measured value: bytes that run out or do not measure cause a panic, not
 * an error.
 */
#include "brenn/common/records/packed_event.hpp"

#include <bit>

#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/value.hpp"

namespace brenn::common::records {

namespace mp = msgpack;

namespace {

// A length or number of a measured value: there is no end to meet.
std::uint64_t measured(std::optional<std::uint64_t> field) {
  // The readers give nothing when the bytes run out; callers pass measured values, so running out
  // means that precondition was broken.
  if (!field) base::panic("a measured MessagePack value cut off");
  return *field;
}

// The bytes of the one value at the cursor, which is left past it.
PackedBytes take_value(mp::Cursor& c) {
  // The cursor moves on by exactly the measured length, so two calls in a row take a key and then
  // its value; a failed walk or an end past the remaining bytes panics.
  mp::MeasureState state;
  const auto end = mp::walk_values(c.rest(), state);
  if (!end.ok() || end.value() > c.remaining()) base::panic("a measured MessagePack value unread");
  return c.take(end.value());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A string the JSON text carries as a string (one that is not UTF-8 becomes an array of bytes).
std::optional<std::string_view> text_of(std::optional<PackedBytes> value) {
  // A value that is not a string, or a string that is not UTF-8, gives nothing, so read_joined
  // turns such a room_id or customer into OtherEvent.
  const auto s = value ? packed_string(*value) : std::nullopt;
  if (!s || !base::is_utf8(as_bytes(*s))) return std::nullopt;
  return s;
}

// Only a Str key can match; a binary key with the same bytes does not, since packed_string reads
// that family alone.
bool key_is(PackedBytes key, std::string_view name) {
  const auto s = packed_string(key);
  return s && *s == name;
}

// The member name of a packed key, as key_name gives it: a UTF-8 string as it is, any other key read and
// named (keys are small, bounded by their own bytes).
std::optional<std::string> name_of_key(PackedBytes key) {
  // A non-string key, or a string that is not UTF-8, is read as a full value and named by
  // key_name; a key that does not read gives no name.
  if (const auto s = packed_string(key); s && base::is_utf8(as_bytes(*s))) return std::string(*s);
  auto read = mp::read_msgpack_value(key, 0xFFFF);  // measured already, within the stream's levels
  if (!read.ok()) return std::nullopt;
  return key_name(read.value().value);
}

// Whether "Joined" is the least key of the event, as the program's dict orders its member names.
bool joined_is_least_key(PackedBytes event) {
  // The walk stops at the first name ordering before "Joined", and a key with no name counts as
  // before it; seen also needs a string key equal to "Joined". Keys "Joined","PeerLeft" give true;
  // "Alpha","Joined" stop at "Alpha" and give false.
  bool seen = false;
  bool least = true;
  for_each_member(event, [&](const PackedMember& m) {
    const auto name = name_of_key(m.key);
    const int order = name ? name->compare("Joined") : -1;
    if (order < 0) {
      least = false;
      return false;
    }
    seen = seen || (order == 0 && packed_string(m.key).has_value());
    return true;
  });
  return least && seen;
}

EventRecord read_joined(PackedBytes event) {
  // The last "Joined" entry is the body, and each member is read from its last occurrence; a
  // missing or wrongly typed member, or a peer id past u32, gives OtherEvent, not an error.
  if (!joined_is_least_key(event)) return OtherEvent{};
  const auto body = last_member(event, "Joined");
  if (!body || !is_packed_map(*body)) return OtherEvent{};
  const auto peer = last_member(*body, "own_peer_id");
  const auto own = peer ? packed_unsigned(*peer) : std::nullopt;
  const auto room = text_of(last_member(*body, "room_id"));
  const auto customer = text_of(last_member(*body, "customer"));
  if (!own || *own > 0xffffffffu || !room || !customer) return OtherEvent{};
  return JoinedEvent{static_cast<std::uint32_t>(*own), std::string(*room), std::string(*customer)};
}

EventRecord read_peer_left(PackedBytes event) {
  // The event must hold exactly one member, keyed "PeerLeft"; the walk stops once a second member
  // is counted, so members reaching 2 is enough to refuse it.
  std::size_t members = 0;
  std::optional<PackedBytes> body;
  for_each_member(event, [&](const PackedMember& m) {
    if (++members == 1 && key_is(m.key, "PeerLeft")) body = m.value;
    return members == 1;
  });
  if (members != 1 || !body || !is_packed_map(*body)) return OtherEvent{};
  std::optional<PackedBytes> peer;
  bool twice = false;
  // A second "peer_id" sets twice and stops the walk, and the event is then refused.
  for_each_member(*body, [&](const PackedMember& m) {
    if (!key_is(m.key, "peer_id")) return true;
    twice = peer.has_value();  // the member twice
    peer = m.value;
    return !twice;
  });
  const auto id = peer && !twice ? packed_unsigned(*peer) : std::nullopt;
  if (!id || *id > 0xffffffffu) return OtherEvent{};
  return PeerLeftEvent{static_cast<std::uint32_t>(*id)};
}

// User data in the stream's form: the bytes themselves when they are one value (the stream's reader takes
// every form of a value), else binary of them.
void write_user_data(mp::Sink& sink, std::span<const std::uint8_t> bytes) {
  // Bytes that are exactly one value within json::kUserDataLevels of nesting go out as they are;
  // several values, trailing bytes or deeper nesting are wrapped as binary.
  if (mp::is_one_value(bytes, json::kUserDataLevels)) sink.write(bytes);
  else mp::write_bin(sink, bytes);
}

// The lengths come from a MessagePack value, below 2^32.
std::uint32_t count_of(std::uint64_t n) { return static_cast<std::uint32_t>(n); }

// A map's header at the cursor: its count of members.
std::uint64_t map_header(mp::Cursor& c) {
  // Takes the marker byte and the length bytes, leaving the cursor on the first key.
  const std::uint8_t m = c.take_byte();
  if (mp::family(m) != mp::Family::Map) base::panic("a packed event's map expected");
  return measured(mp::read_length(c, m));
}

}  // namespace

void for_each_member(PackedBytes map, const std::function<bool(const PackedMember&)>& each) {
  if (!is_packed_map(map)) return;
  mp::Cursor c(map);
  const std::uint64_t n = map_header(c);
  // Each round takes a key and then its value; returning false from each stops the walk before the
  // map's end.
  for (std::uint64_t i = 0; i < n; ++i) {
    const PackedBytes key = take_value(c);
    const PackedBytes value = take_value(c);
    if (!each(PackedMember{key, value})) return;
  }
}

std::optional<PackedBytes> first_member(PackedBytes map, std::string_view name) {
  // The callback returns false once a match is found, so the walk stops at the first one;
  // last_member keeps walking so that later matches replace it.
  std::optional<PackedBytes> found;
  for_each_member(map, [&](const PackedMember& m) {
    if (key_is(m.key, name)) found = m.value;
    return !found;
  });
  return found;
}

std::optional<PackedBytes> last_member(PackedBytes map, std::string_view name) {
  std::optional<PackedBytes> found;
  for_each_member(map, [&](const PackedMember& m) {
    if (key_is(m.key, name)) found = m.value;
    return true;
  });
  return found;
}

// Only the first byte is looked at; the rest of the value is taken to be measured already.
bool is_packed_map(PackedBytes value) { return !value.empty() && mp::family(value[0]) == mp::Family::Map; }
bool is_packed_nil(PackedBytes value) { return !value.empty() && mp::family(value[0]) == mp::Family::Nil; }

// The view points into value's own bytes and is not checked for UTF-8 here.
std::optional<std::string_view> packed_string(PackedBytes value) {
  if (value.empty() || mp::family(value[0]) != mp::Family::Str) return std::nullopt;
  mp::Cursor c(value);
  const std::uint8_t m = c.take_byte();
  const auto body = c.take(static_cast<std::size_t>(measured(mp::read_length(c, m))));
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

std::optional<PackedBytes> packed_binary(PackedBytes value) {
  if (value.empty() || mp::family(value[0]) != mp::Family::Bin) return std::nullopt;
  mp::Cursor c(value);
  const std::uint8_t m = c.take_byte();
  return c.take(static_cast<std::size_t>(measured(mp::read_length(c, m))));
}

std::optional<std::uint64_t> packed_unsigned(PackedBytes value) {
  if (value.empty()) return std::nullopt;
  mp::Cursor c(value);
  const std::uint8_t m = c.take_byte();
  const mp::Family f = mp::family(m);
  if (f != mp::Family::Uint && f != mp::Family::Int) return std::nullopt;
  const std::uint64_t bits = measured(mp::read_number(c, m));
  // A signed form whose bits, taken as signed, are negative gives nothing; a signed form holding 5
  // reads as 5, as msgpack::Value keeps it.
  if (f == mp::Family::Int && static_cast<std::int64_t>(bits) < 0) return std::nullopt;
  return bits;
}

std::optional<PackedEvent> PackedEvent::of(PackedBytes value) {
  // Only the first entry counts: a non-string key or a non-map value gives nothing even when later
  // entries would fit, and an empty map gives nothing because the callback never runs.
  if (!is_packed_map(value)) return std::nullopt;
  std::optional<PackedEvent> event;
  for_each_member(value, [&](const PackedMember& m) {
    const auto name = packed_string(m.key);
    if (name && is_packed_map(m.value)) event = PackedEvent(value, *name, m.value);
    return false;  // the first entry alone decides
  });
  return event;
}

EventRecord read_event_record(PackedBytes event) {
  if (!is_packed_map(event)) return OtherEvent{};
  EventRecord joined = read_joined(event);
  if (!std::holds_alternative<OtherEvent>(joined)) return joined;
  return read_peer_left(event);
}

void repack_value(mp::Sink& sink, PackedBytes value) {
  // The values follow one another in the same order in both forms: a container's header says how many
  // come after it, and no stack is needed.
  mp::Cursor c(value);
  // pending counts values still to copy, and each container adds its children. For [1,{"a":2}]:
  // the array makes it 3, then 2 after its own turn; 1 leaves 1; the map adds 2 for 2 more; "a"
  // and 2 bring it to 0, five values in all.
  for (std::uint64_t pending = 1; pending > 0; --pending) {
    const std::uint8_t m = c.take_byte();
    const mp::Marker& k = mp::marker(m);
    switch (k.family) {
      case mp::Family::Nil: mp::write_nil(sink); break;
      // A boolean's value lies in its marker, with no further bytes.
      case mp::Family::Bool: mp::write_bool(sink, k.inline_length != 0); break;
      case mp::Family::Uint: mp::write_uint(sink, measured(mp::read_number(c, m, k))); break;
      case mp::Family::Int: {
        // A signed form of a value that is not negative is read as unsigned (msgpack::Value's rule).
        const auto v = static_cast<std::int64_t>(measured(mp::read_number(c, m, k)));
        if (v >= 0) mp::write_uint(sink, static_cast<std::uint64_t>(v));
        else mp::write_sint(sink, v);
        break;
      }
      case mp::Family::Float32:
        // A 32-bit float stays 32-bit: its bits are reinterpreted, not widened.
        mp::write_f32(sink, std::bit_cast<float>(static_cast<std::uint32_t>(measured(mp::read_number(c, m, k)))));
        break;
      case mp::Family::Float64: mp::write_f64(sink, std::bit_cast<double>(measured(mp::read_number(c, m, k)))); break;
      case mp::Family::Str: {
        const auto body = c.take(static_cast<std::size_t>(measured(mp::read_length(c, m))));
        if (base::is_utf8(body))
          mp::write_str(sink, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        else mp::write_bin(sink, body);
        break;
      }
      case mp::Family::Bin:
        mp::write_bin(sink, c.take(static_cast<std::size_t>(measured(mp::read_length(c, m)))));
        break;
      // The length comes first, then the type byte, then the data, and the written ext keeps the
      // type.
      case mp::Family::Ext: {
        const auto n = static_cast<std::size_t>(measured(mp::read_length(c, m)));
        const auto type = static_cast<std::int8_t>(c.take_byte());
        mp::write_ext(sink, type, c.take(n));
        break;
      }
      case mp::Family::Array: {
        const std::uint64_t n = measured(mp::read_length(c, m));
        mp::write_array_header(sink, count_of(n));
        pending += n;
        break;
      }
      case mp::Family::Map: {
        const std::uint64_t n = measured(mp::read_length(c, m));
        mp::write_map_header(sink, count_of(n));
        // A map adds two pending values per entry: a key and its value.
        pending += 2 * n;
        break;
      }
      case mp::Family::Reserved: base::panic("a measured MessagePack value holds the reserved marker");
    }
  }
}

StreamEvent server_event(const PackedEvent& event) {
  std::vector<std::uint8_t> out;
  out.reserve(event.bytes().size());
  mp::Sink sink(out);
  repack_value(sink, event.bytes());
  return StreamEvent{read_event_record(event.bytes()), std::move(out)};
}

// Only the body map is rewritten; the name and every later outer entry are repacked as they are.
// The record is read from the original bytes, so the replaced user data does not change it.
StreamEvent server_event(const PackedEvent& event, const UserDataMember& member, bool append) {
  std::vector<std::uint8_t> out;
  out.reserve(event.bytes().size() + member.bytes.size() + 64);
  mp::Sink sink(out);
  mp::Cursor c(event.bytes());
  const std::uint64_t entries = map_header(c);
  mp::write_map_header(sink, count_of(entries));
  // PackedEvent::of made the first entry a string key with a map value, so the body's map_header
  // finds a map.
  repack_value(sink, take_value(c));  // the name
  mp::Cursor body(take_value(c));
  const std::uint64_t members = map_header(body);
  // The header is written before the members, so its count must already include an appended
  // member.
  mp::write_map_header(sink, count_of(members + (append ? 1 : 0)));
  bool written = false;
  for (std::uint64_t i = 0; i < members; ++i) {
    const PackedBytes key = take_value(body);
    repack_value(sink, key);
    const PackedBytes value = take_value(body);
    // Only the first member of that name gets the user-data bytes; its key is still repacked, and
    // later members of the same name keep their own values.
    if (!written && key_is(key, member.name)) {
      write_user_data(sink, member.bytes);
      written = true;
    } else {
      repack_value(sink, value);
    }
  }
  if (append) {
    mp::write_str(sink, member.name);
    write_user_data(sink, member.bytes);
  }
  // Counting starts at 1 because the first entry, the event's name and body, is already written.
  for (std::uint64_t i = 1; i < entries; ++i) {
    repack_value(sink, take_value(c));
    repack_value(sink, take_value(c));
  }
  return StreamEvent{read_event_record(event.bytes()), std::move(out)};
}

}  // namespace brenn::common::records

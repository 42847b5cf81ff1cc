// A server event read where it lies, in its bytes: its name, its body's members, its record, and its
// compact MessagePack form written straight from the bytes. Nothing of the event is built into a value on
// the way, however big (a tree of msgpack::Value costs 40 bytes or more for every nil it holds).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "brenn/common/msgpack/write.hpp"
#include "brenn/common/records/room_events.hpp"

namespace brenn::common::records {

using PackedBytes = std::span<const std::uint8_t>;

// One member of a map, as its bytes: its key's and its value's.
struct PackedMember {
  PackedBytes key;
  PackedBytes value;
};

// The members of the packed map `map` (one whole value, measured: its bytes lie within it), in order, until
// `each` returns false. Nothing when `map` is no map.
void for_each_member(PackedBytes map, const std::function<bool(const PackedMember&)>& each);
// The value of the first (or last) member whose key is the string `name`; empty when there is none.
std::optional<PackedBytes> first_member(PackedBytes map, std::string_view name);
std::optional<PackedBytes> last_member(PackedBytes map, std::string_view name);

// Readings of one packed value: whether it is a map; a string's bytes (any, UTF-8 or not); binary's bytes;
// an integer that is not negative, of any form (as msgpack::Value keeps one).
bool is_packed_map(PackedBytes value);
bool is_packed_nil(PackedBytes value);
std::optional<std::string_view> packed_string(PackedBytes value);
std::optional<PackedBytes> packed_binary(PackedBytes value);
std::optional<std::uint64_t> packed_unsigned(PackedBytes value);

// A server event: a non-empty map whose first key is a string (the event's name) and whose first value is a
// map (its body); any further entries are kept as they are.
class PackedEvent {
 public:
  // The event `value` holds (the bytes of one whole value, measured), or nothing when it holds no event.
  static std::optional<PackedEvent> of(PackedBytes value);

  PackedBytes bytes() const { return value_; }
  std::string_view name() const { return name_; }
  PackedBytes body() const { return body_; }

 private:
  PackedEvent(PackedBytes value, std::string_view name, PackedBytes body) : value_(value), name_(name), body_(body) {}
  PackedBytes value_;
  std::string_view name_;
  PackedBytes body_;
};

// The record of a server event in its bytes (one whole value, measured), by the rules of
// read_event_record.
EventRecord read_event_record(PackedBytes event);

// Appends the compact form of one whole, measured value (pack_value's): shortest forms, strings that are
// not UTF-8 as binary, map entries and keys as they are.
void repack_value(msgpack::Sink& sink, PackedBytes value);

// The server event as it goes on the message stream: its compact form, and with `member` the body's first
// member of that name written from the user data's bytes (write_user_data's rule); with `append` that member
// is added at the body's end (the body has none of that name).
StreamEvent server_event(const PackedEvent& event);
StreamEvent server_event(const PackedEvent& event, const UserDataMember& member, bool append = false);

}  // namespace brenn::common::records

// The events of a room's message stream: the few that the client itself acts on, read once from the
// server's MessagePack value into typed records, and every event in the compact MessagePack form that waits
// for the program (the server's events, the client's own status changes and the cipher's "PeerChanged"),
// written by one writer. The program sees each event as the JSON form of that value (value_to_json).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brenn/common/msgpack/value.hpp"

namespace brenn::common::records {

// Where a room connection stands, as its status events report it.
enum class RoomStatus : std::uint8_t { Joining = 0, Joined = 1, Closed = 2 };
const char* status_name(RoomStatus status);  // "joining", "joined", "closed"

// The server admitted us: the join state that JorvRoom.joined() waits on.
struct JoinedEvent {
  std::uint32_t own_peer_id = 0;
  std::string room_id;
  std::string customer;
  friend bool operator==(const JoinedEvent&, const JoinedEvent&) = default;
};
// A peer left the room: the cipher forgets its key.
struct PeerLeftEvent {
  std::uint32_t peer_id = 0;
  friend bool operator==(const PeerLeftEvent&, const PeerLeftEvent&) = default;
};
// A status change of the room's own connection (never read from the server: the server cannot make the
// cipher forget its peers).
struct RoomStatusChangedEvent {
  RoomStatus status = RoomStatus::Joining;
  std::string message;
  friend bool operator==(const RoomStatusChangedEvent&, const RoomStatusChangedEvent&) = default;
};
// Any other event: only passed on.
struct OtherEvent {
  friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};
using EventRecord = std::variant<OtherEvent, JoinedEvent, PeerLeftEvent, RoomStatusChangedEvent>;

// One event of the message stream: what the client reads from it, and the event as one MessagePack value
// (strings that are not UTF-8 written as binary, map keys as they came).
struct StreamEvent {
  EventRecord record;
  std::vector<std::uint8_t> packed;
};

// The record of a server event (a map from the event's name to its body):
// - Joined: the least of the event's keys is "Joined" (a repeated key counts by its last entry) and its
//   body, a map, holds a non-negative integer "own_peer_id" (taken modulo 2^32) and the strings "room_id"
//   and "customer" (a repeated member counts by its last entry);
// - PeerLeft: the event's only key is "PeerLeft" and its body, a map, has exactly one "peer_id", a number
//   that fits 32 bits;
// - anything else, or a body that does not fit: OtherEvent.
EventRecord read_event_record(const msgpack::Value& event);

// The server event as it goes on the message stream.
StreamEvent server_event(const msgpack::Value& event);

// A member of a server event's body that waits as the bytes of user data (what the room's filter gave
// back) until the event is written: the event's first value, a map, has its first member of that name
// written straight from the bytes (a big message is never built into a value on the way), as the value
// they hold when they are exactly one value of at most json::kUserDataLevels levels (as
// msgpack::read_msgpack_value counts them), else as binary of them.
struct UserDataMember {
  std::string name;
  std::vector<std::uint8_t> bytes;
};
StreamEvent server_event(const msgpack::Value& event, const UserDataMember& member);
// {"RoomStatusChanged":{"message":m,"status":s}} (a message that is not UTF-8 is read lossily)
StreamEvent status_event(RoomStatus status, std::string message);
// {"PeerChanged":{"peer_id":p,"user_data":V}}, V as user_data_value gives it.
std::vector<std::uint8_t> peer_changed_event(std::uint32_t peer_id, std::span<const std::uint8_t> user_data);

// The value in the MessagePack form the message stream keeps: shortest forms, strings that are not UTF-8
// as binary, map entries and keys as they are.
std::vector<std::uint8_t> pack_value(const msgpack::Value& value);

// The value as compact JSON text, map entries in their order. Strings that are not UTF-8 and binary values
// become arrays of their bytes, an extension value [type,[bytes]], non-finite numbers null; map keys become
// member names as key_name writes them.
std::string value_to_json(const msgpack::Value& value);

// The member name of a map key: a UTF-8 string as it is; a boolean, an integer or a finite float as its
// JSON text ("true", "-1", "1.5"); any other key (nil, an array, a map, binary, a string that is not UTF-8,
// an extension value, a non-finite float) as its JSON text, so that no event loses its key ("null",
// "[1,2]", "{\"a\":1}"). Nothing when that text is longer than key_name_bound allows the key: a map key
// inside a key is escaped again with every level, so such a text could double per level.
std::optional<std::string> key_name(const msgpack::Value& key);
// The longest name a key of `packed_bytes` bytes (as pack_value writes it) may have: a bounded multiple of
// its bytes, so that the program's value of a message costs a bounded multiple of the message's bytes.
inline constexpr std::size_t kKeyNamePerByte = 8;
inline constexpr std::size_t kKeyNameSlack = 64;
constexpr std::size_t key_name_bound(std::size_t packed_bytes) { return kKeyNamePerByte * packed_bytes + kKeyNameSlack; }
// Whether every map key in the packed value (the stream's form of one event) has a name within its bound;
// false also for a key that cannot be read. The value's other bytes are only walked.
bool names_within_bound(std::span<const std::uint8_t> packed);

// The user data as a value: the MessagePack value it holds, or binary of its bytes when the bytes are not
// exactly one value of at most json::kUserDataLevels levels (as msgpack::read_msgpack_value counts them).
msgpack::Value user_data_value(std::span<const std::uint8_t> user_data);
// The same as JSON text.
std::string user_data_json(std::span<const std::uint8_t> user_data);

}  // namespace brenn::common::records

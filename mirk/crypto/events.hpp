// The cipher's part in a room's message stream: reading the events it reacts to, and writing the
// "PeerChanged" event it adds when a password change makes a peer's user data readable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirk::crypto {

struct PeerLeftEvent {
  std::uint32_t peer_id;
};
enum class RoomStatus { Joining, Joined, Closed };
struct RoomStatusChangedEvent {
  RoomStatus status;
  std::string message;
};
struct PeerChangedEvent {
  std::uint32_t peer_id;
};

using Event = std::variant<PeerLeftEvent, RoomStatusChangedEvent, PeerChangedEvent>;

// Reads one event text; nullopt when the text is not one of the events above.
std::optional<Event> parse_event(std::string_view text);

// The user data as JSON: the MessagePack value converted, or the array of its bytes when the bytes are not
// exactly one convertible value.
std::string user_data_json(std::span<const std::uint8_t> user_data);

// {"PeerChanged":{"peer_id":p,"user_data":V}}
std::string peer_changed_json(std::uint32_t peer_id, std::span<const std::uint8_t> user_data);

}  // namespace mirk::crypto

// What a room reports to the application (RoomEvent through the EventCallback), and the RoomFilter that
// transforms the user data and messages peers exchange (the cipher implements it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brenn/common/bytes.hpp"
#include "brenn/common/datagram/datagram.hpp"
#include "brenn/common/records/room_events.hpp"

namespace brenn::client {

class RoomHandle;
class SocketHandle;

using common::records::RoomStatus;
using common::records::status_name;

struct StatusChangedEvent {
  RoomStatus status;
  std::string message;
};
// One server event: the record of what it is (for those the client acts on) and the event as one compact
// MessagePack value (common::records::pack_value), written once where the event was decoded.
struct RpcEvent {
  std::vector<std::uint8_t> packed;
  common::records::EventRecord record;
};
struct DatagramEvent {
  std::uint32_t sender_peer_id = 0;
  std::uint32_t stream_id = 0;
  std::uint64_t channel_mask = 0;
  std::shared_ptr<RoomHandle> room;
  // The whole QUIC datagram payload, session prefix included: the bytes the connection copied out of the
  // transport, shared, not copied again.
  common::Bytes payload;
  common::datagram::IncomingPlaces places;  // the room's reading of `payload`
};
struct SocketMessageEvent {
  std::shared_ptr<SocketHandle> socket;
  std::vector<std::uint8_t> payload;
};
using RoomEvent = std::variant<StatusChangedEvent, RpcEvent, DatagramEvent, SocketMessageEvent>;

// Called on the pool thread, one event at a time, in the room's order; must return promptly.
using EventCallback = std::function<void(RoomEvent)>;

using Bytes = std::vector<std::uint8_t>;

// The slow part of a filter's work on incoming user data (a cipher derives the sender's key from it), which
// the room has done on another thread before the data's turn comes on the pool thread: the thread that
// also hands every peer's voice over.
class PreparedUserData {
 public:
  virtual ~PreparedUserData() = default;
  // The work; any thread, any number of times (the first call does it).
  virtual void run() = 0;
};

// Each operation takes the bytes over and returns them (possibly unchanged) or nothing to refuse them.
// Thread-safe; never called with a room lock held except outgoing_user_data (see filter_own_user_data),
// so an implementation must not take the room's locks.
class RoomFilter {
 public:
  virtual ~RoomFilter() = default;
  virtual std::optional<Bytes> outgoing_user_data(Bytes data) = 0;
  virtual std::optional<Bytes> incoming_user_data(std::uint32_t sender, Bytes data) = 0;
  // The slow work incoming_user_data would do for these bytes, to run first elsewhere; none when there is
  // none. The bytes then go to incoming_prepared_user_data with it, in their turn.
  virtual std::shared_ptr<PreparedUserData> prepare_incoming_user_data(std::uint32_t /*sender*/,
                                                                       std::span<const std::uint8_t> /*data*/) {
    return nullptr;
  }
  virtual std::optional<Bytes> incoming_prepared_user_data(std::uint32_t sender, Bytes data,
                                                           PreparedUserData* /*prepared*/) {
    return incoming_user_data(sender, std::move(data));
  }
  virtual std::optional<Bytes> outgoing_message(Bytes data) = 0;
  virtual std::optional<Bytes> incoming_message(std::uint32_t sender, Bytes data) = 0;
};

// The pass-through filter of rooms joined without a cipher.
class NoFilter final : public RoomFilter {
 public:
  std::optional<Bytes> outgoing_user_data(Bytes data) override { return data; }
  std::optional<Bytes> incoming_user_data(std::uint32_t, Bytes data) override { return data; }
  std::optional<Bytes> outgoing_message(Bytes data) override { return data; }
  std::optional<Bytes> incoming_message(std::uint32_t, Bytes data) override { return data; }
};

}  // namespace brenn::client

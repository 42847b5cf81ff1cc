// The connect step of a room: how it reaches its media server (directly, or after exchanging its token at
// the gateway), one connect attempt with the counters the worker's retry rule reads, and the conversions
// of the join record's user data.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brenn/client_lib/room/error.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/json_records.hpp"
#include "brenn/common/records/records.hpp"

namespace brenn::client {

inline constexpr auto kOpenRoomTimeout = std::chrono::seconds(5);

// The failure of one connect attempt: its text and the phase's counters after it.
struct ConnectFailure {
  std::string text;
  std::uint64_t attempts = 0;
  std::uint64_t failures = 0;
};

// The connect context of one connect phase of the worker.
struct Connector {
  std::weak_ptr<RoomHandle> room;
  std::optional<std::string> gateway;
  std::optional<common::records::ConnectOptions> options;
  common::records::UserData user_data;  // the phase's filtered own user data, sent in every hello
  std::uint64_t attempts = 0;
  std::uint64_t direct_attempts = 0;
  std::uint64_t failures = 0;
};

// One attempt; the connected room or the failure (defined with the transport).
asio::awaitable<base::Result<std::shared_ptr<RoomConnection>, ConnectFailure>> connect_room(Connector& connector);

// "packing user value" over the writer's text.
struct PackError {
  std::string text;
  std::string display() const { return text; }
};
// Binary stays as it is; structured becomes binary holding its MessagePack bytes.
base::Result<common::records::UserData, PackError> pack_user_data(const common::records::UserData& data);
// The join record of an authorization text (a JSON token, a JSON join record, or the whole text as token).
base::Result<common::records::HelloRoom, PackError> hello_from_authorization(std::string_view text);

// The value the bytes hold when they are exactly one MessagePack value (nesting at most 1024), else a
// binary value holding a copy of the bytes.
common::msgpack::Value unpack_value(std::span<const std::uint8_t> bytes);

}  // namespace brenn::client

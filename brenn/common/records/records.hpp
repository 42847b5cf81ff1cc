// The records exchanged with the media server on the room's streams: the room hello and its answer, the
// socket hello and the room calls, with their MessagePack writers and the readers of the two records the
// server sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "brenn/common/msgpack/decode.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/position.hpp"

namespace brenn::common::records {

using msgpack::MessagePackDecodeError;
using msgpack::MessagePackEncodeError;
using EncodeResult = base::Result<base::Unit, MessagePackEncodeError>;

// The number of a peer in a room; on the wire just that number.
struct PeerId {
  std::uint32_t value = 0;
  friend bool operator==(const PeerId&, const PeerId&) = default;
};

using ChannelMaskEntry = std::pair<PeerId, ChannelMask>;

// A peer's user data or a message payload: raw bytes or a structured MessagePack value. On the wire it
// carries no tag.
class UserData {
 public:
  UserData() : v_(std::vector<std::uint8_t>{}) {}
  static UserData binary(std::vector<std::uint8_t> bytes) { return UserData(std::move(bytes)); }
  static UserData structured(msgpack::Value value) { return UserData(std::move(value)); }

  bool is_binary() const { return v_.index() == 0; }
  const std::vector<std::uint8_t>& bytes() const { return std::get<0>(v_); }
  const msgpack::Value& value() const { return std::get<1>(v_); }

  // Binary user data unchanged; structured user data as binary holding its MessagePack bytes.
  base::Result<UserData, MessagePackEncodeError> to_binary() const;

  friend bool operator==(const UserData&, const UserData&) = default;

 private:
  explicit UserData(std::vector<std::uint8_t> b) : v_(std::move(b)) {}
  explicit UserData(msgpack::Value v) : v_(std::move(v)) {}
  std::variant<std::vector<std::uint8_t>, msgpack::Value> v_;
};

// Everything the server needs to admit a peer to a room.
struct HelloRoom {
  std::string token;
  std::optional<std::string> room_id;
  UserData user_data;
  base::json::Object parameters;
  std::vector<ChannelMaskEntry> channel_masks;
  std::vector<Position> positions;
  std::vector<std::string> platform_identifiers;

  // A record with only the token (no room id, empty binary user data, empty maps and lists).
  static HelloRoom from_token(std::string token) {
    HelloRoom h;
    h.token = std::move(token);
    return h;
  }
  friend bool operator==(const HelloRoom&, const HelloRoom&) = default;
};

struct BidiHelloResponse {
  enum class Kind : std::uint8_t { Ok, Rejected };
  Kind kind = Kind::Ok;
  std::string message;  // Rejected: the server's reason
};

// The first record of a reliable socket stream.
struct HelloSocket {
  SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  friend bool operator==(const HelloSocket&, const HelloSocket&) = default;
};

// A change of the peer's own user data, tags and parameters; absent parts are left out.
struct PeerChange {
  std::optional<UserData> user_data;
  std::optional<std::vector<std::string>> tags;
  std::optional<base::json::Object> parameters;
  friend bool operator==(const PeerChange&, const PeerChange&) = default;
};

struct Ping {
  std::uint32_t id = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct ChangeSelf {
  PeerChange change;
  friend bool operator==(const ChangeSelf&, const ChangeSelf&) = default;
};
struct SetChannelMasks {
  std::vector<ChannelMaskEntry> masks;
  bool reset = false;  // drop the masks not named here
  friend bool operator==(const SetChannelMasks&, const SetChannelMasks&) = default;
};
struct SendMessage {
  std::vector<PeerId> peer_ids;
  UserData message;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};
using Call = std::variant<Ping, ChangeSelf, SetChannelMasks, SendMessage>;

// Debug form of a call for log lines ("Ping { id: 7 }"); user data is shown by size only.
std::string debug_string(const Call& call);

// Writers: each appends exactly one MessagePack value to the buffer.
EncodeResult write_bidi_hello(const HelloRoom& hello, std::vector<std::uint8_t>& out);
EncodeResult write_uni_hello(const HelloSocket& hello, std::vector<std::uint8_t>& out);
EncodeResult write_call(const Call& call, std::vector<std::uint8_t>& out);
EncodeResult write_peer_change(const PeerChange& change, std::vector<std::uint8_t>& out);
EncodeResult write_user_data(const UserData& data, std::vector<std::uint8_t>& out);

// Readers over the bytes of one frame, with the nesting budget 1024; bytes after the value are ignored.
base::Result<BidiHelloResponse, MessagePackDecodeError> read_bidi_hello_response(std::span<const std::uint8_t> frame);
base::Result<HelloSocket, MessagePackDecodeError> read_uni_hello(std::span<const std::uint8_t> frame);

}  // namespace brenn::common::records

// Why a room's connection or the room itself ended (RoomError), and why a token exchange at the gateway
// failed (GatewayError). Both reach the application only as their display text.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "brenn/common/datagram/datagram.hpp"
#include "brenn/common/debug_quote.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/error.hpp"

namespace brenn::client {

struct RoomError {
  struct Abandoned {};                          // "room has been abandoned"
  struct Connect { std::string text; };         // the failure text of the last connect attempt
  // "connection lost", and after ": " what our side refused of what the server sent, when that ended it.
  struct ConnectionLost {
    std::string cause = {};
  };
  struct Requested {};                          // "room closed by user request"
  struct Encode { std::string text; };          // the stream write error of a call
  struct Decode { std::string text; };          // a room-stream message that is no MessagePack value
  struct Json { common::json::Error error; };   // an application call that is no valid call
  struct UnpackedUserData {};                   // "user data not packed"
  struct FilterRejectedUserData {};             // "filter rejected user data"
  struct Datagram { common::datagram::DatagramDecodeError error; };  // "invalid datagram ({})"
  // "connection pool is closed": the pool was shut down or released under the room, which ends it (the
  // same text as a connect attempt on a closed pool).
  struct PoolClosed {};
  // "room closed: the room object was released": the program let go of the room's last handle, which
  // closes it as close() does. A text of its own, so that a program awaiting joined() on a room it did not
  // keep (`await pool.join_room(...).joined()`) learns why.
  struct Released {};
  using Variant = std::variant<Abandoned, Connect, ConnectionLost, Requested, Encode, Decode, Json, UnpackedUserData,
                               FilterRejectedUserData, Datagram, PoolClosed, Released>;
  Variant value;

  template <class T>
  RoomError(T v) : value(std::move(v)) {}  // NOLINT: each variant converts implicitly

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  std::string display() const;
  // The variant's name, with the carried value's debug form in parentheses.
  std::string debug() const;
  // The I/O error underneath, where there is one (datagram marker and data reads).
  std::optional<common::msgpack::IoError> io_cause() const;
};

struct GatewayError {
  struct InvalidAuthorizationValue {};              // "authorization contains invalid characters"
  struct Connection { std::string text; };          // the HTTP client's error
  struct Client { std::string text; };              // the HTTP client builder's error
  struct Json { common::json::Error error; };       // "gateway returned invalid json; {}"
  struct InvalidResponse {};                        // "response is not valid"
  struct Rejected { std::string message; };         // the gateway's own message
  using Variant = std::variant<InvalidAuthorizationValue, Connection, Client, Json, InvalidResponse, Rejected>;
  Variant value;

  template <class T>
  GatewayError(T v) : value(std::move(v)) {}  // NOLINT: each variant converts implicitly

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  std::string display() const;
  std::string debug() const;
  // Counted as a lasting failure by the connect step.
  bool is_lasting() const;
};

// A text in double quotes with source-code escapes, as debug forms show texts.
using common::debug_quoted;

}  // namespace brenn::client

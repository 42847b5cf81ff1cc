// Records the application gives as JSON: the join authorization (a token or a whole room hello), the
// connect options under the "__internal" join parameter, and the room calls.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/records/records.hpp"

namespace brenn::common::records {

// The JSON text was a string: the room token.
struct AuthorizationToken {
  std::string token;
};
using Authorization = std::variant<AuthorizationToken, HelloRoom>;

// A JSON string is the token; an object (or array) that reads as a room hello is that hello; anything
// else is "data did not match any variant of untagged enum Authorization". Syntax errors and text after
// the value carry their position.
base::Result<Authorization, json::Error> parse_authorization(std::string_view text);

// The room hello a join sends for an authorization text: the parsed hello with structured user data turned
// into its MessagePack bytes; a token, or any text that does not parse, becomes a token-only hello holding
// the token (the whole text when it does not parse).
base::Result<HelloRoom, MessagePackEncodeError> hello_from_authorization(std::string_view text);

// Switches that relax TLS checking of a room's QUIC connection; both off unless asked for.
struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

// Reads an object (members by name, others ignored) or an array of at most two booleans.
base::Result<ConnectOptions, json::Error> read_connect_options(base::json::Value value);

// The options under the key "__internal" of the join parameters. A missing key or a value that does not
// read leaves both switches off. Logs a warning whenever a switch is on.
ConnectOptions connect_options_from_parameters(const base::json::Object& parameters);

// One room call from its JSON text, read in a single pass: errors carry the position where reading stopped.
base::Result<Call, json::Error> parse_call(std::string_view text);

// Structured user data from buffered JSON content: null to nil, integers by sign, other numbers as 64-bit
// floats, objects as maps with string keys in document order (repeated keys kept).
msgpack::Value to_msgpack_value(const json::Node& node);
UserData read_user_data(const json::Node& content);

}  // namespace brenn::common::records

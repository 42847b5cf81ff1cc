/*
 * Reads the JSON forms of room records. User data maps any JSON value onto a MessagePack value. An
 * Authorization is either a bare token string or a room hello read from a fully buffered Node
 * tree, and any failure while reading it becomes one mismatch error. Connect options come from a
 * parsed Value found in the join parameters. A room Call is read by streaming through a Reader,
 * with read_content giving every record both an object form and a positional array form.
 * hello_from_authorization and connect_options_from_parameters turn parse failures into fallbacks
 * rather than errors.
 */
#include "brenn/common/records/json_records.hpp"

#include <array>
#include <limits>

#include "base/log.hpp"

namespace brenn::common::records {

using json::Error;
using json::Node;
using json::Reader;

// ---- Structured user data ------------------------------------------------------------------------------

msgpack::Value to_msgpack_value(const Node& node) {
  // Null becomes Nil and scalars keep their type. A string becomes a msgpack String, and an array
  // is converted item by item. The remaining alternative, a list of key/value pairs, becomes a map
  // with string keys in the same order.
  return std::visit(
      [](const auto& v) -> msgpack::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, base::json::Null>) {
          return msgpack::Value(msgpack::Nil{});
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint64_t> ||
                             std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return msgpack::Value(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return msgpack::Value(msgpack::String{v});
        } else if constexpr (std::is_same_v<T, Node::Array>) {
          msgpack::Value::Array out;
          out.reserve(v.size());
          for (const Node& item : v) out.push_back(to_msgpack_value(item));
          return msgpack::Value(std::move(out));
        } else {
          msgpack::Value::Map out;
          out.reserve(v.size());
          for (const auto& [key, item] : v) out.push_back({msgpack::Value(msgpack::String{key}), to_msgpack_value(item)});
          return msgpack::Value(std::move(out));
        }
      },
      node.storage());
}

// Every JSON value has a structured form, so JSON content never yields binary user data.
UserData read_user_data(const Node& content) { return UserData::structured(to_msgpack_value(content)); }

// ---- Authorization ---------------------------------------------------------------------------------------

namespace {

// Reading a room hello from the buffered tree. Every failure collapses into the Authorization mismatch, so
// these readers only tell success from failure.
using Fit = bool;

bool read_u64_node(const Node& n, std::uint64_t max, std::uint64_t& out) {
  // Only unsigned nodes pass, so a negative integer or a float fails. Anything above max fails
  // too, for example 4294967296 against the u32 limit.
  if (!n.is_u64() || n.as_u64() > max) return false;
  out = n.as_u64();
  return true;
}

bool read_i32_node(const Node& n, std::int32_t& out) {
  // An unsigned node fits only up to 2147483647, and a signed node fails below -2147483648; for
  // example, -5 read as a signed node gives -5.
  if (n.is_u64()) {
    if (n.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(n.as_u64());
    return true;
  }
  if (n.is_i64()) {
    if (n.as_i64() < std::numeric_limits<std::int32_t>::min()) return false;
    out = static_cast<std::int32_t>(n.as_i64());
    return true;
  }
  return false;
}

Fit read_string_list(const Node& n, std::vector<std::string>& out) {
  if (!n.is_array()) return false;
  // Stops at the first non-string and leaves the strings read so far in out; on failure,
  // parse_authorization drops the hello that holds them.
  for (const Node& item : n.as_array()) {
    if (!item.is_string()) return false;
    out.push_back(item.as_string());
  }
  return true;
}

Fit read_masks(const Node& n, std::vector<ChannelMaskEntry>& out) {
  if (!n.is_array()) return false;
  for (const Node& pair : n.as_array()) {
    // Each entry is exactly [peer, mask]: the peer must fit in 32 bits, and the mask may be any
    // unsigned 64-bit value.
    if (!pair.is_array() || pair.as_array().size() != 2) return false;
    std::uint64_t peer = 0, mask = 0;
    if (!read_u64_node(pair.as_array()[0], std::numeric_limits<std::uint32_t>::max(), peer)) return false;
    if (!read_u64_node(pair.as_array()[1], std::numeric_limits<std::uint64_t>::max(), mask)) return false;
    out.push_back({PeerId{static_cast<std::uint32_t>(peer)}, ChannelMask{mask}});
  }
  return true;
}

// A fixed-point coordinate: {"bits": i32} with no other member, or [i32].
Fit read_coordinate(const Node& n, std::int32_t& out) {
  // The object must have exactly one member, "bits". {"bits": 5} and [5] both give 5. {} fails
  // because seen stays false, and {"bits": 1, "x": 2} fails on the unknown key.
  if (n.is_object()) {
    bool seen = false;
    for (const auto& [key, value] : n.as_object()) {
      if (key != "bits" || seen) return false;
      if (!read_i32_node(value, out)) return false;
      seen = true;
    }
    return seen;
  }
  if (n.is_array()) return n.as_array().size() == 1 && read_i32_node(n.as_array()[0], out);
  return false;
}

Fit read_channel(const Node& n, std::uint8_t& out) {
  std::uint64_t v = 0;
  // Values from 64 to 255 fail on the channel limit, and larger values fail on the read's own
  // limit; both simply give false here.
  if (!read_u64_node(n, 255, v) || v > 63) return false;  // above 63: "invalid channel"
  out = static_cast<std::uint8_t>(v);
  return true;
}

Fit read_position(const Node& n, Position& out) {
  // In the object form, unknown keys are skipped, a repeated key fails, and all four of x, y, z
  // and channel must appear. The array form needs exactly those four values, in that order.
  if (n.is_object()) {
    constexpr std::string_view names[] = {"x", "y", "z", "channel"};
    std::array<bool, 4> seen{};
    for (const auto& [key, value] : n.as_object()) {
      std::size_t i = 0;
      while (i < 4 && names[i] != key) ++i;
      if (i == 4) continue;
      if (seen[i]) return false;
      seen[i] = true;
      const bool fit = i == 0   ? read_coordinate(value, out.x)
                       : i == 1 ? read_coordinate(value, out.y)
                       : i == 2 ? read_coordinate(value, out.z)
                                : read_channel(value, out.channel);
      if (!fit) return false;
    }
    return seen[0] && seen[1] && seen[2] && seen[3];
  }
  if (n.is_array()) {
    const auto& a = n.as_array();
    return a.size() == 4 && read_coordinate(a[0], out.x) && read_coordinate(a[1], out.y) &&
           read_coordinate(a[2], out.z) && read_channel(a[3], out.channel);
  }
  return false;
}

Fit read_positions(const Node& n, std::vector<Position>& out) {
  if (!n.is_array()) return false;
  for (const Node& item : n.as_array()) {
    Position p;
    if (!read_position(item, p)) return false;
    out.push_back(p);
  }
  return true;
}

Fit read_hello_member(std::size_t index, const Node& value, HelloRoom& h) {
  // The indices follow the order of kHelloMembers, so the same reader serves object members by
  // name and array elements by position.
  switch (index) {
    case 0:
      if (!value.is_string()) return false;
      h.token = value.as_string();
      return true;
    case 1:
      // A null clears room_id, so no room is named; any other value that is not a string fails.
      if (value.is_null()) {
        h.room_id.reset();
        return true;
      }
      if (!value.is_string()) return false;
      h.room_id = value.as_string();
      return true;
    case 2:
      // This case never fails: any value, null included, becomes structured user data.
      h.user_data = read_user_data(value);
      return true;
    case 3: {
      if (!value.is_object()) return false;
      // The node is turned into a full Value tree so that its object can be moved out into
      // parameters.
      base::json::Value v = value.to_value();
      h.parameters = std::move(v.as_object());
      return true;
    }
    case 4: return read_masks(value, h.channel_masks);
    case 5: return read_positions(value, h.positions);
    case 6: return read_string_list(value, h.platform_identifiers);
    // read_hello never reaches this case, because it passes only indices below 7.
    default: return false;
  }
}

constexpr std::string_view kHelloMembers[] = {"token",         "room_id",   "user_data",           "parameters",
                                              "channel_masks", "positions", "platform_identifiers"};

Fit read_hello(const Node& n, HelloRoom& h) {
  // Unknown keys are skipped, a repeated known key fails, and only token is required; members that
  // are not given keep their HelloRoom defaults.
  if (n.is_object()) {
    std::array<bool, 7> seen{};
    for (const auto& [key, value] : n.as_object()) {
      std::size_t i = 0;
      while (i < 7 && kHelloMembers[i] != key) ++i;
      if (i == 7) continue;
      if (seen[i]) return false;  // duplicate field
      seen[i] = true;
      if (!read_hello_member(i, value, h)) return false;
    }
    return seen[0];  // missing field `token`
  }
  if (n.is_array()) {
    const auto& a = n.as_array();
    // The array form needs at least token and room_id and at most all seven members, read by
    // position: ["tok", null] gives token "tok" and no room.
    if (a.size() < 2 || a.size() > 7) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!read_hello_member(i, a[i], h)) return false;
    return true;
  }
  return false;
}

}  // namespace

base::Result<Authorization, Error> parse_authorization(std::string_view text) {
  // The whole value is buffered as a tree first. finish runs only after a match, so a mismatch is
  // reported before anything that follows the value.
  Reader r(text);
  JORV_TRY(Node tree, r.read_node());
  Authorization out;
  // A top-level JSON string is a plain token; any other value must read as a hello.
  if (tree.is_string()) {
    out = AuthorizationToken{tree.as_string()};
  } else {
    HelloRoom hello;
    if (!read_hello(tree, hello)) return base::Err{json::untagged_mismatch("Authorization")};
    out = std::move(hello);
  }
  JORV_TRY_VOID(r.finish());
  return out;
}

base::Result<HelloRoom, MessagePackEncodeError> hello_from_authorization(std::string_view text) {
  auto parsed = parse_authorization(text);
  // Any parse failure, including text that is not JSON at all, makes the raw text itself the
  // token. The input abc gives the token abc, and the JSON string "abc", quotes included, gives
  // the same token.
  if (!parsed.ok()) return HelloRoom::from_token(std::string(text));
  if (auto* token = std::get_if<AuthorizationToken>(&parsed.value())) return HelloRoom::from_token(std::move(token->token));
  HelloRoom hello = std::move(std::get<HelloRoom>(parsed.value()));
  // The hello's user data is converted to binary; this conversion is the only error the function
  // returns.
  JORV_TRY(hello.user_data, hello.user_data.to_binary());
  return hello;
}

// ---- Connect options ---------------------------------------------------------------------------------------

base::Result<ConnectOptions, Error> read_connect_options(base::json::Value value) {
  ConnectOptions out;
  // Only booleans are accepted: null or a number fails with invalid_type instead of falling back
  // to the default.
  auto read_switch = [](const base::json::Value& v, bool& target) -> base::Result<base::Unit, Error> {
    if (!v.is_bool()) return base::Err{json::invalid_type(json::describe(v), "a boolean")};
    target = v.as_bool();
    return base::Unit{};
  };
  if (value.is_object()) {
    // Both members are optional and any other key is ignored, so {} gives the default options.
    for (const auto& [key, v] : value.as_object()) {
      if (key == "allow_invalid_certificates") JORV_TRY_VOID(read_switch(v, out.allow_invalid_certificates));
      else if (key == "allow_invalid_hostnames") JORV_TRY_VOID(read_switch(v, out.allow_invalid_hostnames));
    }
    return out;
  }
  if (value.is_array()) {
    const auto& a = value.as_array();
    // The array holds at most two elements, read by position: [true] relaxes the certificate
    // checks only.
    if (a.size() > 2) return base::Err{json::invalid_length(a.size(), "fewer elements in array")};
    if (a.size() >= 1) JORV_TRY_VOID(read_switch(a[0], out.allow_invalid_certificates));
    if (a.size() >= 2) JORV_TRY_VOID(read_switch(a[1], out.allow_invalid_hostnames));
    return out;
  }
  return base::Err{json::invalid_type(json::describe(value), "struct ConnectOptions")};
}

ConnectOptions connect_options_from_parameters(const base::json::Object& parameters) {
  const auto it = parameters.find("__internal");
  // When the "__internal" member is absent, or does not read as options, the defaults are used and
  // nothing is logged.
  if (it == parameters.end()) return {};
  auto read = read_connect_options(it->second);
  if (!read.ok()) return {};
  const ConnectOptions options = read.value();
  // A warning is logged on every call that finds either check relaxed.
  if (options.allow_invalid_certificates || options.allow_invalid_hostnames) {
    base::log("brenn_common::records", base::Level::Warn, "TLS certificate checks relaxed by the join parameters",
              {{"allow_invalid_certificates", options.allow_invalid_certificates ? "true" : "false"},
               {"allow_invalid_hostnames", options.allow_invalid_hostnames ? "true" : "false"}});
  }
  return options;
}

// ---- Room calls --------------------------------------------------------------------------------------------

namespace {

template <class T>
using JR = base::Result<T, Error>;

// One record's content, object or array form, with the shared conventions: unknown members skipped,
// duplicates and missing required members reported, array elements in declaration order.
struct FieldDesc {
  std::string_view name;
  bool required;
};

// Reads a content record. `read_field(index)` reads the value of field `index` at the reader.
template <class ReadField>
JR<base::Unit> read_content(Reader& r, std::span<const FieldDesc> fields, std::string_view description,
                            std::string_view array_description, ReadField&& read_field) {
  const auto peek = r.peek_ws();
  if (!peek) return base::Err{r.peek_error("EOF while parsing a value")};
  // seen holds four flags, so a record may describe at most four fields.
  std::array<bool, 4> seen{};
  if (*peek == '{') {
    JORV_TRY_VOID(r.enter_object());
    bool first = true;
    for (;;) {
      JORV_TRY(auto key, r.next_key(first));
      if (!key) break;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != *key) ++i;
      // A known key seen a second time fails before its colon or value is read.
      if (i < fields.size() && seen[i]) return base::Err{r.object_error(json::duplicate_field(fields[i].name))};
      JORV_TRY_VOID(r.colon());
      // The value of an unknown key is skipped, so extra members never make a record fail.
      if (i == fields.size()) {
        JORV_TRY_VOID(r.skip_value());
        continue;
      }
      seen[i] = true;
      JORV_TRY_VOID(read_field(i));
    }
    // Required fields are checked after the last key, so Ping content {} fails with a missing
    // field id.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) return base::Err{r.object_error(json::missing_field(fields[i].name))};
    JORV_TRY_VOID(r.end_object());
    return base::Unit{};
  }
  if (*peek == '[') {
    JORV_TRY_VOID(r.enter_array());
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      JORV_TRY(const bool more, r.next_element(first));
      // For SetChannelMasks, [[[1, 3]]] reads masks and stops with reset at its default. [] fails
      // with invalid_length(0), because masks is required.
      if (!more) {
        // A missing element takes its default unless a required field is still to come.
        for (std::size_t k = i; k < fields.size(); ++k)
          if (fields[k].required) return base::Err{r.array_error(json::invalid_length(k, array_description))};
        break;
      }
      JORV_TRY_VOID(read_field(i));
    }
    JORV_TRY_VOID(r.end_array());
    return base::Unit{};
  }
  return base::Err{r.invalid_type(description)};
}

JR<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view expected) {
  JORV_TRY(const json::Number n, r.read_number(expected));
  // A float is a type error, while a negative integer or a value over max is a value error. For a
  // u32, 1.5 fails on type, and -1 and 4294967296 fail on value.
  if (n.kind == json::Number::Kind::F64)
    return base::Err{r.error(json::invalid_type(json::describe(n), expected).message())};
  if (n.kind == json::Number::Kind::I64 || n.u > max)
    return base::Err{r.error(json::invalid_value(json::describe(n), expected).message())};
  return n.u;
}

JR<std::uint32_t> read_u32(Reader& r) {
  JORV_TRY(const std::uint64_t v, read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(v);
}

// [peer id, mask]
JR<ChannelMaskEntry> read_pair(Reader& r) {
  const auto peek = r.peek_ws();
  // Exactly two elements are read; if fewer are present, the error reports how many were found, 0
  // or 1.
  if (peek != '[') return base::Err{r.invalid_type("a tuple of size 2")};
  JORV_TRY_VOID(r.enter_array());
  bool first = true;
  ChannelMaskEntry out;
  JORV_TRY(bool more, r.next_element(first));
  if (!more) return base::Err{r.array_error(json::invalid_length(0, "a tuple of size 2"))};
  JORV_TRY(out.first.value, read_u32(r));
  JORV_TRY(more, r.next_element(first));
  if (!more) return base::Err{r.array_error(json::invalid_length(1, "a tuple of size 2"))};
  JORV_TRY(out.second.bits, read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64"));
  JORV_TRY_VOID(r.end_array());
  return out;
}

// A JSON array whose elements each read with `read_element`.
template <class ReadElement>
JR<base::Unit> read_sequence(Reader& r, ReadElement&& read_element) {
  const auto peek = r.peek_ws();
  // Any number of elements is accepted, none included, and each one is read by read_element at the
  // reader's position.
  if (peek != '[') return base::Err{r.invalid_type("a sequence")};
  JORV_TRY_VOID(r.enter_array());
  bool first = true;
  for (;;) {
    JORV_TRY(const bool more, r.next_element(first));
    if (!more) break;
    JORV_TRY_VOID(read_element());
  }
  JORV_TRY_VOID(r.end_array());
  return base::Unit{};
}

JR<std::vector<ChannelMaskEntry>> read_mask_list(Reader& r) {
  std::vector<ChannelMaskEntry> out;
  JORV_TRY_VOID(read_sequence(r, [&]() -> JR<base::Unit> {
    JORV_TRY(auto pair, read_pair(r));
    out.push_back(pair);
    return base::Unit{};
  }));
  return out;
}

JR<std::vector<PeerId>> read_peer_ids(Reader& r) {
  std::vector<PeerId> out;
  JORV_TRY_VOID(read_sequence(r, [&]() -> JR<base::Unit> {
    JORV_TRY(auto id, read_u32(r));
    out.push_back(PeerId{id});
    return base::Unit{};
  }));
  return out;
}

JR<std::vector<std::string>> read_tags(Reader& r) {
  std::vector<std::string> out;
  JORV_TRY_VOID(read_sequence(r, [&]() -> JR<base::Unit> {
    JORV_TRY(auto tag, r.read_string("a string"));
    out.push_back(std::move(tag));
    return base::Unit{};
  }));
  return out;
}

JR<base::json::Object> read_parameters(Reader& r) {
  const auto peek = r.peek_ws();
  // Only an object may start here; the whole value is read and its object is moved out.
  if (peek != '{') return base::Err{r.invalid_type("a map")};
  JORV_TRY(base::json::Value v, r.read_value());
  return std::move(v.as_object());
}

JR<UserData> read_user_data_at(Reader& r) {
  // The whole value is buffered as a tree, so user data accepts any JSON value.
  JORV_TRY(Node node, r.read_node());
  return read_user_data(node);
}

JR<Call> read_ping(Reader& r) {
  static constexpr FieldDesc fields[] = {{"id", true}};
  Ping ping;
  // Ping has one required field, so the callback ignores the index: {"id": 7} and [7] both give id
  // 7.
  JORV_TRY_VOID(read_content(r, fields, "struct variant Call::Ping", "struct variant Call::Ping with 1 element",
                             [&](std::size_t) -> JR<base::Unit> {
                               JORV_TRY(ping.id, read_u32(r));
                               return base::Unit{};
                             }));
  return Call{ping};
}

JR<Call> read_set_channel_masks(Reader& r) {
  // masks is required and reset is optional, so {"masks": []} leaves reset at its default.
  static constexpr FieldDesc fields[] = {{"masks", true}, {"reset", false}};
  SetChannelMasks call;
  JORV_TRY_VOID(read_content(r, fields, "struct variant Call::SetChannelMasks",
                             "struct variant Call::SetChannelMasks with 2 elements",
                             [&](std::size_t i) -> JR<base::Unit> {
                               if (i == 0) {
                                 JORV_TRY(call.masks, read_mask_list(r));
                               } else {
                                 JORV_TRY(call.reset, r.read_bool("a boolean"));
                               }
                               return base::Unit{};
                             }));
  return Call{std::move(call)};
}

JR<Call> read_send_message(Reader& r) {
  // Only message is required, but it comes second, so the array form must also hold peer_ids:
  // ["hi"] fails when "hi" is read as peer ids.
  static constexpr FieldDesc fields[] = {{"peer_ids", false}, {"message", true}};
  SendMessage call;
  JORV_TRY_VOID(read_content(r, fields, "struct variant Call::SendMessage",
                             "struct variant Call::SendMessage with 2 elements", [&](std::size_t i) -> JR<base::Unit> {
                               if (i == 0) {
                                 JORV_TRY(call.peer_ids, read_peer_ids(r));
                               } else {
                                 JORV_TRY(call.message, read_user_data_at(r));
                               }
                               return base::Unit{};
                             }));
  return Call{std::move(call)};
}

JR<Call> read_change_self(Reader& r) {
  // Each member may be null (absent); in the array form all three elements are needed.
  static constexpr FieldDesc object_fields[] = {{"user_data", false}, {"tags", false}, {"parameters", false}};
  static constexpr FieldDesc array_fields[] = {{"user_data", true}, {"tags", true}, {"parameters", true}};
  // The form is peeked before read_content runs, because the two tables differ only in which
  // fields are required. Anything other than '[' uses the object table, and read_content then
  // reports any other type.
  const bool is_array = r.peek_ws() == '[';
  PeerChange change;
  JORV_TRY_VOID(read_content(r, is_array ? std::span<const FieldDesc>(array_fields) : object_fields,
                             "struct PeerChange", "struct PeerChange with 3 elements",
                             [&](std::size_t i) -> JR<base::Unit> {
                               // A null is consumed here and leaves the member empty, because each
                               // member is reset first; {"tags": null} gives no tags.
                               JORV_TRY(const bool null, r.read_null_if_present());
                               if (i == 0) {
                                 change.user_data.reset();
                                 if (!null) {
                                   JORV_TRY(change.user_data, read_user_data_at(r));
                                 }
                               } else if (i == 1) {
                                 change.tags.reset();
                                 if (!null) {
                                   JORV_TRY(change.tags, read_tags(r));
                                 }
                               } else {
                                 change.parameters.reset();
                                 if (!null) {
                                   JORV_TRY(change.parameters, read_parameters(r));
                                 }
                               }
                               return base::Unit{};
                             }));
  return Call{ChangeSelf{std::move(change)}};
}

// The order matches the switch in parse_call: index 0 is Ping, 1 ChangeSelf, 2 SetChannelMasks and
// 3 SendMessage.
constexpr std::string_view kCallNames[] = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};

}  // namespace

base::Result<Call, Error> parse_call(std::string_view text) {
  Reader r(text);
  const auto peek = r.peek_ws();
  if (!peek) return base::Err{r.peek_error("EOF while parsing a value")};
  // A bare string is a unit variant. A known name is refused this way because every call carries
  // content: ChangeSelf is expected as a newtype variant and the others as struct variants, so
  // "Ping" alone fails with a type error.
  if (*peek == '"') {
    JORV_TRY(const std::string name, r.read_string("variant identifier"));
    std::size_t i = 0;
    while (i < 4 && kCallNames[i] != name) ++i;
    // The error for an unknown name lists the four known names.
    if (i == 4) return base::Err{r.error(json::unknown_variant(name, kCallNames).message())};
    return base::Err{json::invalid_type("unit variant", i == 1 ? "newtype variant" : "struct variant")};
  }
  // The call is externally tagged as {"Name": content}, with exactly one key.
  if (*peek != '{') return base::Err{r.peek_error("expected value")};
  JORV_TRY_VOID(r.enter_object());
  const auto key = r.peek_ws();
  if (!key) return base::Err{r.peek_error("EOF while parsing an object")};
  // An empty object names no call and fails with expected value.
  if (*key == '}') return base::Err{r.peek_error("expected value")};
  if (*key != '"') return base::Err{r.peek_error("key must be a string")};
  JORV_TRY(const std::string name, r.read_string("variant identifier"));
  std::size_t i = 0;
  while (i < 4 && kCallNames[i] != name) ++i;
  if (i == 4) return base::Err{r.error(json::unknown_variant(name, kCallNames).message())};
  JORV_TRY_VOID(r.colon());
  Call call;
  switch (i) {
    case 0: {
      JORV_TRY(call, read_ping(r));
      break;
    }
    case 1: {
      JORV_TRY(call, read_change_self(r));
      break;
    }
    case 2: {
      JORV_TRY(call, read_set_channel_masks(r));
      break;
    }
    default: {
      JORV_TRY(call, read_send_message(r));
      break;
    }
  }
  // Only '}' may follow the content, so a second key, as in {"Ping": {"id": 1}, "x": 2}, fails
  // with expected value.
  const auto close = r.peek_ws();
  if (!close) return base::Err{r.error("EOF while parsing an object")};
  if (*close != '}') return base::Err{r.error("expected value")};
  JORV_TRY_VOID(r.end_object());
  JORV_TRY_VOID(r.finish());
  return call;
}

}  // namespace brenn::common::records

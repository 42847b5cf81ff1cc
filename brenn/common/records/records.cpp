/*
 * Encodes the room-stream records into MessagePack and reads the two records the server sends.
 * Each public writer wraps the caller's buffer in a Sink and calls the helpers in the anonymous
 * namespace. Each primitive write returns a bool, which `check` turns into an EncodeResult, and
 * JORV_TRY_VOID returns at the first failure. Records with optional parts count the present parts
 * for the map header first, then emit the pairs under the same conditions. The readers build a
 * 1024-budget Decoder, read the variant against a name table, then read the record against a
 * FieldSpec table whose row order fixes each field's index in the result.
 */
#include "brenn/common/records/records.hpp"

#include "brenn/common/msgpack/write.hpp"

namespace brenn::common::records {

namespace {

using msgpack::Sink;

// Adapts the bool-returning msgpack writers: false becomes the write_refused error, true becomes
// Unit.
EncodeResult check(bool ok) {
  if (!ok) return base::Err{msgpack::write_refused()};
  return base::Unit{};
}

// Writes an array of two-element arrays [peer, mask]. For example, peer 0 with mask bit 63 set
// plus bit 0 gives 0x91 0x92 0x00 followed by a 0xCF uint64.
EncodeResult write_masks(Sink& s, const std::vector<ChannelMaskEntry>& masks) {
  JORV_TRY_VOID(check(msgpack::write_array_header(s, static_cast<std::uint32_t>(masks.size()))));
  for (const auto& [peer, mask] : masks) {
    JORV_TRY_VOID(check(msgpack::write_array_header(s, 2)));
    JORV_TRY_VOID(check(msgpack::write_uint(s, peer.value)));
    JORV_TRY_VOID(check(msgpack::write_uint(s, mask.bits)));
  }
  return base::Unit{};
}

// Writes an array header with the item count, then each item as a str. An empty list still yields
// the header 0x90.
EncodeResult write_strings(Sink& s, const std::vector<std::string>& items) {
  JORV_TRY_VOID(check(msgpack::write_array_header(s, static_cast<std::uint32_t>(items.size()))));
  for (const auto& item : items) JORV_TRY_VOID(check(msgpack::write_str(s, item)));
  return base::Unit{};
}

// Goes through a json Value and write_json_value, which already returns an EncodeResult, so no
// `check` is needed.
EncodeResult write_object(Sink& s, const base::json::Object& object) {
  return msgpack::write_json_value(s, base::json::Value(object));
}

// Neither branch writes a tag. Binary data goes out as a bin value, and structured data is written
// as its own value, so nil becomes 0xC0.
EncodeResult write_user_data_to(Sink& s, const UserData& data) {
  if (data.is_binary()) return check(msgpack::write_bin(s, data.bytes()));
  return msgpack::write_value(s, data.value());
}

// Only the parts that are present are counted and written. An empty PeerChange gives 0x80, while a
// present but empty list is still written.
EncodeResult write_peer_change_to(Sink& s, const PeerChange& c) {
  const std::uint32_t n = (c.user_data ? 1 : 0) + (c.tags ? 1 : 0) + (c.parameters ? 1 : 0);
  JORV_TRY_VOID(check(msgpack::write_map_header(s, n)));
  if (c.user_data) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "user_data")));
    JORV_TRY_VOID(write_user_data_to(s, *c.user_data));
  }
  if (c.tags) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "tags")));
    JORV_TRY_VOID(write_strings(s, *c.tags));
  }
  if (c.parameters) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "parameters")));
    JORV_TRY_VOID(write_object(s, *c.parameters));
  }
  return base::Unit{};
}

// Writes the key, then the single-entry map {"bits": n} with the raw integer as a signed int.
EncodeResult write_fixed_point(Sink& s, std::string_view name, std::int32_t bits) {
  JORV_TRY_VOID(check(msgpack::write_str(s, name)));
  JORV_TRY_VOID(check(msgpack::write_map_header(s, 1)));
  JORV_TRY_VOID(check(msgpack::write_str(s, "bits")));
  return check(msgpack::write_sint(s, bits));
}

}  // namespace

// Binary data returns a copy of itself. Structured data is encoded to its own MessagePack bytes,
// and an encode error is passed on unchanged.
base::Result<UserData, MessagePackEncodeError> UserData::to_binary() const {
  if (is_binary()) return *this;
  JORV_TRY(auto bytes, msgpack::write_msgpack_value(value()));
  return UserData::binary(std::move(bytes));
}

EncodeResult write_user_data(const UserData& data, std::vector<std::uint8_t>& out) {
  Sink s(out);
  return write_user_data_to(s, data);
}

EncodeResult write_peer_change(const PeerChange& change, std::vector<std::uint8_t>& out) {
  Sink s(out);
  return write_peer_change_to(s, change);
}

// Writes the hello as {"Room": {...}}. The outer single-entry map names the variant, and the inner
// map holds the fields.
EncodeResult write_bidi_hello(const HelloRoom& h, std::vector<std::uint8_t>& out) {
  Sink s(out);
  // User data is left out only when it is binary and empty, which is the from_token default.
  // Structured nil is still written.
  const bool user_data = !(h.user_data.is_binary() && h.user_data.bytes().empty());
  // Counts 1 for the always-present token plus one per optional part. These conditions must mirror
  // the `if`s below, or the header's entry count will not match the pairs written. For example, a
  // record from from_token gives n = 1, written as 0x81.
  const std::uint32_t n = 1 + (h.room_id ? 1 : 0) + (user_data ? 1 : 0) + (h.parameters.empty() ? 0 : 1) +
                          (h.channel_masks.empty() ? 0 : 1) + (h.positions.empty() ? 0 : 1) +
                          (h.platform_identifiers.empty() ? 0 : 1);
  JORV_TRY_VOID(check(msgpack::write_map_header(s, 1)));
  JORV_TRY_VOID(check(msgpack::write_str(s, "Room")));
  JORV_TRY_VOID(check(msgpack::write_map_header(s, n)));
  JORV_TRY_VOID(check(msgpack::write_str(s, "token")));
  JORV_TRY_VOID(check(msgpack::write_str(s, h.token)));
  if (h.room_id) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "room_id")));
    JORV_TRY_VOID(check(msgpack::write_str(s, *h.room_id)));
  }
  if (user_data) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "user_data")));
    JORV_TRY_VOID(write_user_data_to(s, h.user_data));
  }
  if (!h.parameters.empty()) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "parameters")));
    JORV_TRY_VOID(write_object(s, h.parameters));
  }
  if (!h.channel_masks.empty()) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "channel_masks")));
    JORV_TRY_VOID(write_masks(s, h.channel_masks));
  }
  if (!h.positions.empty()) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "positions")));
    JORV_TRY_VOID(check(msgpack::write_array_header(s, static_cast<std::uint32_t>(h.positions.size()))));
    for (const Position& p : h.positions) {
      // Each position is a four-entry map: x, y and z as {"bits": n} maps, then the channel as an
      // unsigned int.
      JORV_TRY_VOID(check(msgpack::write_map_header(s, 4)));
      JORV_TRY_VOID(write_fixed_point(s, "x", p.x));
      JORV_TRY_VOID(write_fixed_point(s, "y", p.y));
      JORV_TRY_VOID(write_fixed_point(s, "z", p.z));
      JORV_TRY_VOID(check(msgpack::write_str(s, "channel")));
      JORV_TRY_VOID(check(msgpack::write_uint(s, p.channel)));
    }
  }
  if (!h.platform_identifiers.empty()) {
    JORV_TRY_VOID(check(msgpack::write_str(s, "platform_identifiers")));
    JORV_TRY_VOID(write_strings(s, h.platform_identifiers));
  }
  return base::Unit{};
}

// Writes {"Socket": {...}}. All three fields are written every time, even when they are zero, so
// the inner header is fixed at 3.
EncodeResult write_uni_hello(const HelloSocket& h, std::vector<std::uint8_t>& out) {
  Sink s(out);
  JORV_TRY_VOID(check(msgpack::write_map_header(s, 1)));
  JORV_TRY_VOID(check(msgpack::write_str(s, "Socket")));
  JORV_TRY_VOID(check(msgpack::write_map_header(s, 3)));
  JORV_TRY_VOID(check(msgpack::write_str(s, "address")));
  JORV_TRY_VOID(check(msgpack::write_uint(s, h.address.value)));
  JORV_TRY_VOID(check(msgpack::write_str(s, "priority")));
  JORV_TRY_VOID(check(msgpack::write_sint(s, h.priority)));
  JORV_TRY_VOID(check(msgpack::write_str(s, "label")));
  return check(msgpack::write_sint(s, h.label));
}

EncodeResult write_call(const Call& call, std::vector<std::uint8_t>& out) {
  Sink s(out);
  // The single-entry map that names the call is written before the visit, and each branch then
  // writes the key and value of that one entry.
  JORV_TRY_VOID(check(msgpack::write_map_header(s, 1)));
  return std::visit(
      [&](const auto& c) -> EncodeResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Ping>) {
          JORV_TRY_VOID(check(msgpack::write_str(s, "Ping")));
          JORV_TRY_VOID(check(msgpack::write_map_header(s, 1)));
          JORV_TRY_VOID(check(msgpack::write_str(s, "id")));
          return check(msgpack::write_uint(s, c.id));
        } else if constexpr (std::is_same_v<T, ChangeSelf>) {
          JORV_TRY_VOID(check(msgpack::write_str(s, "ChangeSelf")));
          // The body is the PeerChange map itself, with no extra wrapping.
          return write_peer_change_to(s, c.change);
        } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
          JORV_TRY_VOID(check(msgpack::write_str(s, "SetChannelMasks")));
          JORV_TRY_VOID(check(msgpack::write_map_header(s, 2)));
          JORV_TRY_VOID(check(msgpack::write_str(s, "masks")));
          JORV_TRY_VOID(write_masks(s, c.masks));
          JORV_TRY_VOID(check(msgpack::write_str(s, "reset")));
          return check(msgpack::write_bool(s, c.reset));
        } else {
          JORV_TRY_VOID(check(msgpack::write_str(s, "SendMessage")));
          JORV_TRY_VOID(check(msgpack::write_map_header(s, 2)));
          JORV_TRY_VOID(check(msgpack::write_str(s, "peer_ids")));
          JORV_TRY_VOID(check(msgpack::write_array_header(s, static_cast<std::uint32_t>(c.peer_ids.size()))));
          // Peer ids go out as a plain array of unsigned ints, so 300 takes the uint16 form 0xCD
          // 0x01 0x2C.
          for (const PeerId& id : c.peer_ids) JORV_TRY_VOID(check(msgpack::write_uint(s, id.value)));
          JORV_TRY_VOID(check(msgpack::write_str(s, "message")));
          return write_user_data_to(s, c.message);
        }
      },
      call);
}

namespace {

// Only the kind and, for bytes, the size are shown. Content never reaches log lines.
std::string debug_user_data(const UserData& d) {
  if (d.is_binary()) return "Binary(" + std::to_string(d.bytes().size()) + " bytes)";
  return "Structured(..)";
}

// Formats the list as [(PeerId(p), ChannelMask(b)), ...], with a comma and space only between
// entries.
std::string debug_masks(const std::vector<ChannelMaskEntry>& masks) {
  std::string out = "[";
  for (std::size_t i = 0; i < masks.size(); ++i) {
    if (i) out += ", ";
    out += "(PeerId(" + std::to_string(masks[i].first.value) + "), ChannelMask(" +
           std::to_string(masks[i].second.bits) + "))";
  }
  return out + "]";
}

}  // namespace

std::string debug_string(const Call& call) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Ping>) {
          return "Ping { id: " + std::to_string(c.id) + " }";
        } else if constexpr (std::is_same_v<T, ChangeSelf>) {
          std::string out = "ChangeSelf(PeerChange { user_data: ";
          // Optional parts print as Some(...) or None.
          out += c.change.user_data ? "Some(" + debug_user_data(*c.change.user_data) + ")" : "None";
          out += ", tags: ";
          if (c.change.tags) {
            out += "Some([";
            for (std::size_t i = 0; i < c.change.tags->size(); ++i)
              out += (i ? ", " : "") + debug_quoted((*c.change.tags)[i]);
            out += "])";
          } else {
            out += "None";
          }
          out += ", parameters: ";
          // Parameters are shown as their JSON text.
          out += c.change.parameters ? "Some(" + base::json::to_string(base::json::Value(*c.change.parameters)) + ")"
                                     : "None";
          return out + " })";
        } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
          return "SetChannelMasks { masks: " + debug_masks(c.masks) + ", reset: " + (c.reset ? "true" : "false") + " }";
        } else {
          std::string ids = "[";
          // The first id gets no leading separator. The closing bracket is appended in the return.
          for (std::size_t i = 0; i < c.peer_ids.size(); ++i)
            ids += (i ? ", PeerId(" : "PeerId(") + std::to_string(c.peer_ids[i].value) + ")";
          return "SendMessage { peer_ids: " + ids + "], message: " + debug_user_data(c.message) + " }";
        }
      },
      call);
}

namespace {

using msgpack::Decoder;
using msgpack::EnumSpec;
using msgpack::FieldKind;
using msgpack::FieldSpec;
using msgpack::RecordSpec;

// A variant's position here is the index that read_variant returns, so "Ok" is 0 and "Rejected" is
// 1.
constexpr std::string_view kResponseVariants[] = {"Ok", "Rejected"};
constexpr std::string_view kUniVariants[] = {"Socket"};
// Each row gives the field name, its kind, and two texts that name the expected type in error
// messages.
constexpr FieldSpec kRejectedFields[] = {{"message", FieldKind::String, "a string", "a string"}};
// Row order is the index into the decoded fields, which read_uni_hello takes as fields[0], [1] and
// [2].
constexpr FieldSpec kHelloSocketFields[] = {
    {"address", FieldKind::U64, "tuple struct SocketAddress", "u64"},
    {"priority", FieldKind::I32, "", "i32"},
    {"label", FieldKind::I32, "", "i32"},
};

}  // namespace

base::Result<BidiHelloResponse, MessagePackDecodeError> read_bidi_hello_response(std::span<const std::uint8_t> frame) {
  // The budget limits nesting depth while values are read or skipped. Bytes after the value are
  // not examined.
  Decoder d(frame, 1024);
  JORV_TRY(const std::size_t variant, d.read_variant(EnumSpec{kResponseVariants, "struct variant"}));
  // Index 0 reads an Ok record with no declared fields. Any other index read_variant allows is
  // Rejected.
  if (variant == 0) {
    JORV_TRY(auto fields, d.read_record(RecordSpec{"struct variant BidiHelloResponse::Ok",
                                                   "struct variant BidiHelloResponse::Ok with 0 elements", {}}));
    (void)fields;
    return BidiHelloResponse{BidiHelloResponse::Kind::Ok, {}};
  }
  JORV_TRY(auto fields, d.read_record(RecordSpec{"struct variant BidiHelloResponse::Rejected",
                                                 "struct variant BidiHelloResponse::Rejected with 1 element",
                                                 kRejectedFields}));
  // fields[0] is the single "message" row of kRejectedFields.
  return BidiHelloResponse{BidiHelloResponse::Kind::Rejected, std::move(fields[0].text)};
}

base::Result<HelloSocket, MessagePackDecodeError> read_uni_hello(std::span<const std::uint8_t> frame) {
  Decoder d(frame, 1024);
  // The table has one variant, so the index carries no information.
  JORV_TRY(const std::size_t variant, d.read_variant(EnumSpec{kUniVariants, "newtype variant"}));
  (void)variant;
  JORV_TRY(auto fields,
           d.read_record(RecordSpec{"struct HelloSocket", "struct HelloSocket with 3 elements", kHelloSocketFields}));
  return HelloSocket{SocketAddress{fields[0].u64}, fields[1].i32, fields[2].i32};
}

}  // namespace brenn::common::records

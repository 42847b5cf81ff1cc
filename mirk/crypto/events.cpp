/*
 * Turns the server's room events from JSON text into Event values, and renders peer user data,
 * held as MessagePack, as JSON for a PeerChanged event. parse_event accepts only an object with
 * one member naming the variant. variant_fields then reads that member's body either as an object
 * or as a positional array. user_data_json runs the Converter over the whole input as one value
 * that must end at the last byte. On any failure it discards the partial text and writes the raw
 * bytes as an array of numbers instead.
 */
#include "mirk/crypto/events.hpp"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "brenn/common/json_reader.hpp"

namespace mirk::crypto {

namespace {

namespace json = brenn::common::json;

constexpr int kMaxDepth = json::kUserDataLevels;

// Writes each byte as a decimal number: the bytes 1 and 255 become [1,255], and an empty span
// gives [].
void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

// Converts one MessagePack value at a time from the input into JSON text.
class Converter {
 public:
  Converter(std::span<const std::uint8_t> in, std::string& out) : in_(in), out_(out) {}

  bool value(int depth);
  bool at_end() const { return pos_ == in_.size(); }

 private:
  enum class As { Value, Key };

  // pos_ never exceeds in_.size(), so this subtraction cannot wrap.
  bool need(std::size_t n) const { return in_.size() - pos_ >= n; }
  // Reads n bytes as a big-endian unsigned integer and moves past them; callers check need(n)
  // first.
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += n;
    return v;
  }
  bool length(std::size_t width, std::uint64_t& n) {
    if (!need(width)) return false;
    n = be(width);
    return true;
  }
  bool item(int depth, As as);
  bool string_bytes(std::uint64_t n, As as);
  bool container(std::uint64_t count, bool map, int depth);
  bool ext(std::uint64_t n);
  // JSON object keys must be strings, so a number used as a map key is written quoted: key 5
  // becomes "5".
  void number_key_or_value(const std::string& text, As as) {
    if (as == As::Key) {
      json::write_string(out_, text);
    } else {
      out_ += text;
    }
  }
  bool float_value(double v, bool is_f32, As as);

  std::span<const std::uint8_t> in_;
  std::string& out_;
  std::size_t pos_ = 0;
};

bool Converter::value(int depth) { return item(depth, As::Value); }

// JSON has no NaN or infinity, so such a value becomes null; used as a key, it fails the whole
// conversion.
bool Converter::float_value(double v, bool is_f32, As as) {
  if (!std::isfinite(v)) {
    if (as == As::Key) return false;
    out_ += "null";
    return true;
  }
  number_key_or_value(is_f32 ? json::format_f32(static_cast<float>(v)) : json::format_f64(v), as);
  return true;
}

// Valid UTF-8 becomes a JSON string. Other bytes become a byte array as a value but fail as a key,
// since a key must be a string.
bool Converter::string_bytes(std::uint64_t n, As as) {
  if (!need(n)) return false;
  const auto bytes = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  if (brenn::common::is_utf8(bytes)) {
    json::write_string(out_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  }
  if (as == As::Key) return false;
  write_byte_array(out_, bytes);
  return true;
}

bool Converter::container(std::uint64_t count, bool map, int depth) {
  // depth counts the enclosing containers: the top value is read at depth 0, so a container is
  // refused once kMaxDepth containers already enclose it.
  if (depth >= kMaxDepth) return false;
  // Every element takes at least one byte.
  if (count > in_.size() - pos_) return false;
  // Text written before a later failure stays in out_; user_data_json clears it before falling
  // back.
  out_.push_back(map ? '{' : '[');
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i != 0) out_.push_back(',');
    if (map) {
      if (!item(depth + 1, As::Key)) return false;
      out_.push_back(':');
    }
    if (!item(depth + 1, As::Value)) return false;
  }
  out_.push_back(map ? '}' : ']');
  return true;
}

// An extension becomes a two-element array of its signed type byte and its data bytes: type 1 with
// the data byte 0xAB gives [1,[171]].
bool Converter::ext(std::uint64_t n) {
  if (!need(1 + n)) return false;
  const auto type = static_cast<std::int8_t>(in_[pos_]);
  ++pos_;
  out_.push_back('[');
  out_ += std::to_string(type);
  out_.push_back(',');
  write_byte_array(out_, in_.subspan(pos_, static_cast<std::size_t>(n)));
  pos_ += static_cast<std::size_t>(n);
  out_.push_back(']');
  return true;
}

// Each branch consumes exactly the bytes of one value. At a key position only integers, floats,
// booleans and strings are accepted; nil, binary, extensions and containers fail the conversion.
bool Converter::item(int depth, As as) {
  if (!need(1)) return false;
  const std::uint8_t m = in_[pos_++];
  const bool key = as == As::Key;
  std::uint64_t n = 0;
  // A positive fixint 0x00 to 0x7F is its own value; the bytes 0xE0 to 0xFF below are negative
  // fixints, so 0xFF is -1.
  if (m <= 0x7F) {
    number_key_or_value(std::to_string(m), as);
    return true;
  }
  if (m >= 0xE0) {
    number_key_or_value(std::to_string(static_cast<std::int8_t>(m)), as);
    return true;
  }
  // fixmap and fixarray carry their count in the low four bits, so 0x93 is an array of three.
  if ((m & 0xF0) == 0x80) return !key && container(m & 0x0F, true, depth);
  if ((m & 0xF0) == 0x90) return !key && container(m & 0x0F, false, depth);
  // fixstr carries its length in the low five bits, so it holds up to 31 bytes.
  if ((m & 0xE0) == 0xA0) return string_bytes(m & 0x1F, as);
  switch (m) {
    case 0xC0:
      if (key) return false;
      out_ += "null";
      return true;
    case 0xC2:
    case 0xC3:
      // As keys, the booleans become the strings "true" and "false".
      if (key) {
        json::write_string(out_, m == 0xC3 ? "true" : "false");
      } else {
        out_ += m == 0xC3 ? "true" : "false";
      }
      return true;
    case 0xC4: case 0xC5: case 0xC6: {
      // For bin 8, 16 and 32, the length field is 1, 2 or 4 bytes wide, computed as 1 << (m -
      // 0xC4).
      if (key || !length(std::size_t{1} << (m - 0xC4), n) || !need(n)) return false;
      write_byte_array(out_, in_.subspan(pos_, static_cast<std::size_t>(n)));
      pos_ += static_cast<std::size_t>(n);
      return true;
    }
    case 0xC7: case 0xC8: case 0xC9:
      return !key && length(std::size_t{1} << (m - 0xC7), n) && ext(n);
    // The bits are read big-endian into an integer and copied into the float, leaving NaN and
    // infinity to float_value.
    case 0xCA: {
      if (!need(4)) return false;
      const auto bits = static_cast<std::uint32_t>(be(4));
      float f;
      std::memcpy(&f, &bits, 4);
      return float_value(f, true, as);
    }
    case 0xCB: {
      if (!need(8)) return false;
      const std::uint64_t bits = be(8);
      double d;
      std::memcpy(&d, &bits, 8);
      return float_value(d, false, as);
    }
    case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
      const std::size_t width = std::size_t{1} << (m - 0xCC);
      if (!need(width)) return false;
      number_key_or_value(std::to_string(be(width)), as);
      return true;
    }
    // Signed integers are sign-extended from their width: 0xD0 followed by 0xFF gives -1, not 255.
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
      const std::size_t width = std::size_t{1} << (m - 0xD0);
      if (!need(width)) return false;
      const std::uint64_t raw = be(width);
      std::int64_t v;
      switch (width) {
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): the sign extension is the point
        case 1: v = static_cast<std::int8_t>(raw); break;
        case 2: v = static_cast<std::int16_t>(raw); break;
        case 4: v = static_cast<std::int32_t>(raw); break;
        default: v = static_cast<std::int64_t>(raw); break;
      }
      number_key_or_value(std::to_string(v), as);
      return true;
    }
    // For fixext 1 to 16, the marker fixes the data length at 1, 2, 4, 8 or 16 bytes, and ext
    // reads the type byte ahead of the data.
    case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
      return !key && ext(std::uint64_t{1} << (m - 0xD4));
    case 0xD9: case 0xDA: case 0xDB:
      return length(std::size_t{1} << (m - 0xD9), n) && string_bytes(n, as);
    // For array and map 16 and 32, the count goes to container, which refuses any count larger
    // than the bytes left.
    case 0xDC: case 0xDD:
      return !key && length(m == 0xDC ? 2 : 4, n) && container(n, false, depth);
    case 0xDE: case 0xDF:
      return !key && length(m == 0xDE ? 2 : 4, n) && container(n, true, depth);
    default:
      return false;  // 0xC1
  }
}

// The fields of an event's variant, from an object (any order, unknown members ignored, none twice) or
// from an array holding exactly the fields in order. nullopt when a field is missing, repeated or extra.
std::optional<std::vector<const json::Node*>> variant_fields(const json::Node& body,
                                                             std::initializer_list<std::string_view> names) {
  // Each position in fields follows the order of names, whichever form the body takes.
  std::vector<const json::Node*> fields(names.size(), nullptr);
  if (body.is_array()) {
    const auto& items = body.as_array();
    // The array form must match exactly, with no extra elements, while the object form ignores
    // unknown members.
    if (items.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); ++i) fields[i] = &items[i];
    return fields;
  }
  if (!body.is_object()) return std::nullopt;
  for (const auto& [key, value] : body.as_object()) {
    std::size_t i = 0;
    for (const auto name : names) {
      if (key == name) {
        // A name that appears twice makes the body invalid, rather than letting one of the values
        // win.
        if (fields[i] != nullptr) return std::nullopt;
        fields[i] = &value;
      }
      ++i;
    }
  }
  for (const auto* f : fields) {
    if (f == nullptr) return std::nullopt;
  }
  return fields;
}

// Only a node read as u64 and no larger than 0xFFFFFFFF is a peer id; anything else refuses the
// event.
std::optional<std::uint32_t> peer_id_of(const json::Node& node) {
  if (!node.is_u64() || node.as_u64() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(node.as_u64());
}

}  // namespace

std::optional<Event> parse_event(std::string_view text) {
  auto parsed = json::parse_node(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const auto& members = parsed.value().as_object();
  // The event must be an object with exactly one member, whose name picks the variant and whose
  // value is its body.
  if (members.size() != 1) return std::nullopt;
  const auto& [name, body] = members.front();
  if (name == "PeerLeft") {
    auto fields = variant_fields(body, {"peer_id"});
    if (!fields) return std::nullopt;
    auto peer = peer_id_of(*(*fields)[0]);
    if (!peer) return std::nullopt;
    return Event{PeerLeftEvent{*peer}};
  }
  if (name == "RoomStatusChanged") {
    auto fields = variant_fields(body, {"status", "message"});
    if (!fields) return std::nullopt;
    const auto& status = *(*fields)[0];
    const auto& message = *(*fields)[1];
    if (!status.is_string() || !message.is_string()) return std::nullopt;
    RoomStatus st;
    // Any status other than these three lowercase names rejects the event.
    if (status.as_string() == "joining") st = RoomStatus::Joining;
    else if (status.as_string() == "joined") st = RoomStatus::Joined;
    else if (status.as_string() == "closed") st = RoomStatus::Closed;
    else return std::nullopt;
    return Event{RoomStatusChangedEvent{st, message.as_string()}};
  }
  if (name == "PeerChanged") {
    // user_data must be present, but its value is not read here; the event keeps only the peer id.
    auto fields = variant_fields(body, {"peer_id", "user_data"});
    if (!fields) return std::nullopt;
    auto peer = peer_id_of(*(*fields)[0]);
    if (!peer) return std::nullopt;
    return Event{PeerChangedEvent{*peer}};
  }
  return std::nullopt;
}

std::string user_data_json(std::span<const std::uint8_t> user_data) {
  std::string out;
  Converter conv(user_data, out);
  // The conversion must consume the whole input as one value, so two concatenated values also fall
  // back to a byte array of all their bytes.
  if (conv.value(0) && conv.at_end()) return out;
  out.clear();
  write_byte_array(out, user_data);
  return out;
}

// Builds PeerChanged text in the form parse_event reads: peer 7 with the user data byte 0x01 gives
// {"PeerChanged":{"peer_id":7,"user_data":1}}.
std::string peer_changed_json(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  std::string out;
  out.reserve(128);
  out += "{\"PeerChanged\":{\"peer_id\":";
  out += std::to_string(peer_id);
  out += ",\"user_data\":";
  out += user_data_json(user_data);
  out += "}}";
  return out;
}

}  // namespace mirk::crypto

// Generic MessagePack values read from bytes, and their compact JSON text.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/json.hpp"
#include "brenn/client_lib/room/dispatch.hpp"

namespace brenn::client {

namespace mp = common::msgpack;
using DecodeError = mp::MessagePackDecodeError;

namespace {

// Writes each byte as a decimal number in a JSON array, so bytes {1, 255} give "[1,255]" and no
// bytes give "[]".
void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Views the string's characters as unsigned bytes without copying; the span is valid only while
// `s` lives unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes a map key as a JSON string; false for keys without one.
bool write_key(std::string& out, const mp::Value& key) {
  // JSON object keys must be strings, so scalar keys are quoted: the integer 7 gives "\"7\"" and
  // true gives "\"true\"". Nil, binary, array, map and ext keys, non-finite floats and strings
  // that are not UTF-8 give false.
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, mp::String>) {
          if (!mp::is_utf8(as_bytes(k.bytes))) return false;
          common::json::write_string(out, k.bytes);
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += k ? "\"true\"" : "\"false\"";
          return true;
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += '"' + std::to_string(k) + '"';
          return true;
        } else if constexpr (std::is_same_v<T, float>) {
          if (!std::isfinite(k)) return false;
          out += '"' + common::json::format_f32(k) + '"';
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(k)) return false;
          out += '"' + common::json::format_f64(k) + '"';
          return true;
        } else {
          return false;
        }
      },
      key.storage());
}

// Returns false only when some map key, at any depth, cannot be written; `out` then holds partial
// text.
bool write_json(std::string& out, const mp::Value& value) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mp::Nil>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, float>) {
          // JSON has no NaN or infinity, so non-finite floats are written as null, unlike in keys,
          // where they fail.
          out += std::isfinite(v) ? common::json::format_f32(v) : "null";
        } else if constexpr (std::is_same_v<T, double>) {
          out += std::isfinite(v) ? common::json::format_f64(v) : "null";
        } else if constexpr (std::is_same_v<T, mp::String>) {
          // A string that is not UTF-8 is written as a byte array, so it gives the same text as a
          // binary of the same bytes.
          if (mp::is_utf8(as_bytes(v.bytes)))
            common::json::write_string(out, v.bytes);
          else
            write_byte_array(out, as_bytes(v.bytes));
        } else if constexpr (std::is_same_v<T, mp::Binary>) {
          write_byte_array(out, v.bytes);
        } else if constexpr (std::is_same_v<T, mp::Value::Array>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            // A failure anywhere below stops the walk at once; nothing after the failing key is
            // written.
            if (!write_json(out, v[i])) return false;
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, mp::Value::Map>) {
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            if (!write_key(out, v[i].key)) return false;
            out += ':';
            if (!write_json(out, v[i].value)) return false;
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, mp::Ext>) {
          // An ext is written as its type followed by its data: type 5 with data {1, 2} gives
          // "[5,[1,2]]".
          out += '[' + std::to_string(v.type) + ',';
          write_byte_array(out, v.data);
          out += ']';
        }
        return true;
      },
      value.storage());
}

}  // namespace

// Gives nullopt rather than partial text when any key cannot be written, so a caller never sees
// truncated JSON.
std::optional<std::string> value_to_json(const mp::Value& value) {
  std::string out;
  if (!write_json(out, value)) return std::nullopt;
  return out;
}

}  // namespace brenn::client

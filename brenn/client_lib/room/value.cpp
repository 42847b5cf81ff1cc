// Generic MessagePack values read from bytes, and their compact JSON text.
#include <cmath>
#include <cstring>

#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/common/json.hpp"

namespace brenn::client {

namespace mp = common::msgpack;
using DecodeError = mp::MessagePackDecodeError;

namespace {

class ValueReader {
 public:
  explicit ValueReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  common::Result<mp::Value, DecodeError> read(int depth) {
    if (pos_ >= in_.size()) return common::Err{eof(DecodeError::Kind::MarkerRead)};
    const std::uint8_t m = in_[pos_++];
    if (m <= 0x7F) return mp::Value(std::uint64_t{m});
    if (m >= 0xE0) return mp::Value(std::int64_t{static_cast<std::int8_t>(m)});
    if (m >= 0x80 && m <= 0x8F) return read_map(m & 0x0F, depth);
    if (m >= 0x90 && m <= 0x9F) return read_array(m & 0x0F, depth);
    if (m >= 0xA0 && m <= 0xBF) return read_str(m & 0x1F);
    switch (m) {
      case 0xC0: return mp::Value(mp::Nil{});
      case 0xC2: return mp::Value(false);
      case 0xC3: return mp::Value(true);
      case 0xC4: case 0xC5: case 0xC6: {
        std::uint64_t n = 0;
        if (!be(std::size_t{1} << (m - 0xC4), n)) return common::Err{eof(DecodeError::Kind::DataRead)};
        auto b = take(n);
        if (!b) return common::Err{eof(DecodeError::Kind::DataRead)};
        return mp::Value(mp::Binary{std::vector<std::uint8_t>(b->begin(), b->end())});
      }
      case 0xC7: case 0xC8: case 0xC9: {
        std::uint64_t n = 0;
        if (!be(std::size_t{1} << (m - 0xC7), n)) return common::Err{eof(DecodeError::Kind::DataRead)};
        return read_ext(n);
      }
      case 0xCA: {
        std::uint64_t bits = 0;
        if (!be(4, bits)) return common::Err{eof(DecodeError::Kind::DataRead)};
        float f;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b32, 4);
        return mp::Value(f);
      }
      case 0xCB: {
        std::uint64_t bits = 0;
        if (!be(8, bits)) return common::Err{eof(DecodeError::Kind::DataRead)};
        double d;
        std::memcpy(&d, &bits, 8);
        return mp::Value(d);
      }
      case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
        std::uint64_t v = 0;
        if (!be(std::size_t{1} << (m - 0xCC), v)) return common::Err{eof(DecodeError::Kind::DataRead)};
        return mp::Value(v);
      }
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        const std::size_t n = std::size_t{1} << (m - 0xD0);
        std::uint64_t v = 0;
        if (!be(n, v)) return common::Err{eof(DecodeError::Kind::DataRead)};
        // Sign-extend the n-byte value.
        if (n < 8 && (v >> (n * 8 - 1)) != 0) v |= ~std::uint64_t{0} << (n * 8);
        return mp::Value(static_cast<std::int64_t>(v));
      }
      case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
        return read_ext(std::uint64_t{1} << (m - 0xD4));
      case 0xD9: case 0xDA: case 0xDB: {
        std::uint64_t n = 0;
        if (!be(std::size_t{1} << (m - 0xD9), n)) return common::Err{eof(DecodeError::Kind::DataRead)};
        return read_str(n);
      }
      case 0xDC: case 0xDD: {
        std::uint64_t n = 0;
        if (!be(m == 0xDC ? 2 : 4, n)) return common::Err{eof(DecodeError::Kind::DataRead)};
        return read_array(n, depth);
      }
      case 0xDE: case 0xDF: {
        std::uint64_t n = 0;
        if (!be(m == 0xDE ? 2 : 4, n)) return common::Err{eof(DecodeError::Kind::DataRead)};
        return read_map(n, depth);
      }
      default:  // 0xC1
        return common::Err{DecodeError{DecodeError::Kind::MarkerRead,
                                       std::string(mp::display(mp::IoError::InvalidData))}};
    }
  }

  std::size_t position() const { return pos_; }

 private:
  static DecodeError eof(DecodeError::Kind kind) {
    return DecodeError{kind, std::string(mp::display(mp::IoError::UnexpectedEof))};
  }
  bool be(std::size_t n, std::uint64_t& out) {
    if (in_.size() - pos_ < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out = (out << 8) | in_[pos_ + i];
    pos_ += n;
    return true;
  }
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (in_.size() - pos_ < n) return std::nullopt;
    auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  common::Result<mp::Value, DecodeError> read_str(std::uint64_t n) {
    auto b = take(n);
    if (!b) return common::Err{eof(DecodeError::Kind::DataRead)};
    return mp::Value(mp::String{std::string(reinterpret_cast<const char*>(b->data()), b->size())});
  }
  common::Result<mp::Value, DecodeError> read_ext(std::uint64_t n) {
    if (pos_ >= in_.size()) return common::Err{eof(DecodeError::Kind::DataRead)};
    const auto type = static_cast<std::int8_t>(in_[pos_++]);
    auto b = take(n);
    if (!b) return common::Err{eof(DecodeError::Kind::DataRead)};
    return mp::Value(mp::Ext{type, std::vector<std::uint8_t>(b->begin(), b->end())});
  }
  common::Result<mp::Value, DecodeError> read_array(std::uint64_t n, int depth) {
    if (depth <= 0) return common::Err{DecodeError{DecodeError::Kind::DepthLimit, ""}};
    // Every element takes at least one byte: a count beyond the input is cut short below anyway, so
    // never reserve more than the input could hold.
    mp::Value::Array items;
    items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, in_.size() - pos_)));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto v = read(depth - 1);
      if (!v.ok()) return common::Err{std::move(v).error()};
      items.push_back(std::move(v).value());
    }
    return mp::Value(std::move(items));
  }
  common::Result<mp::Value, DecodeError> read_map(std::uint64_t n, int depth) {
    if (depth <= 0) return common::Err{DecodeError{DecodeError::Kind::DepthLimit, ""}};
    mp::Value::Map entries;
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, (in_.size() - pos_) / 2)));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto k = read(depth - 1);
      if (!k.ok()) return common::Err{std::move(k).error()};
      auto v = read(depth - 1);
      if (!v.ok()) return common::Err{std::move(v).error()};
      entries.push_back(mp::MapEntry{std::move(k).value(), std::move(v).value()});
    }
    return mp::Value(std::move(entries));
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes a map key as a JSON string; false for keys without one.
bool write_key(std::string& out, const mp::Value& key) {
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
          out += std::isfinite(v) ? common::json::format_f32(v) : "null";
        } else if constexpr (std::is_same_v<T, double>) {
          out += std::isfinite(v) ? common::json::format_f64(v) : "null";
        } else if constexpr (std::is_same_v<T, mp::String>) {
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
          out += '[' + std::to_string(v.type) + ',';
          write_byte_array(out, v.data);
          out += ']';
        }
        return true;
      },
      value.storage());
}

}  // namespace

common::Result<ReadValue, DecodeError> read_msgpack_value(std::span<const std::uint8_t> bytes, int depth) {
  ValueReader reader(bytes);
  auto v = reader.read(depth);
  if (!v.ok()) return common::Err{std::move(v).error()};
  return ReadValue{std::move(v).value(), reader.position()};
}

std::optional<std::string> value_to_json(const mp::Value& value) {
  std::string out;
  if (!write_json(out, value)) return std::nullopt;
  return out;
}

}  // namespace brenn::client

#include "brenn/common/msgpack/value.hpp"

#include <bit>
#include <new>

#include "brenn/common/msgpack/read.hpp"

namespace brenn::common::msgpack {

MessagePackEncodeError write_refused() {
  return {MessagePackEncodeError::Kind::InvalidValueWrite, "error while writing multi-byte MessagePack value"};
}

namespace {

using EncodeResult = base::Result<base::Unit, MessagePackEncodeError>;

EncodeResult check(bool ok) {
  if (!ok) return base::Err{write_refused()};
  return base::Unit{};
}

EncodeResult write_value_at(Sink& sink, const Value& value, int depth) {
  if (depth > kWriteDepthLimit) return base::Err{MessagePackEncodeError{MessagePackEncodeError::Kind::DepthLimit, {}}};
  return std::visit(
      [&](const auto& v) -> EncodeResult {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return check(write_nil(sink));
        } else if constexpr (std::is_same_v<T, bool>) {
          return check(write_bool(sink, v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return check(write_uint(sink, v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return check(write_sint(sink, v));
        } else if constexpr (std::is_same_v<T, float>) {
          return check(write_f32(sink, v));
        } else if constexpr (std::is_same_v<T, double>) {
          return check(write_f64(sink, v));
        } else if constexpr (std::is_same_v<T, String>) {
          const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(v.bytes.data()),
                                                    v.bytes.size());
          if (!base::is_utf8(bytes)) return check(write_bin(sink, bytes));
          return check(write_str(sink, v.bytes));
        } else if constexpr (std::is_same_v<T, Binary>) {
          return check(write_bin(sink, v.bytes));
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          if (!write_array_header(sink, static_cast<std::uint32_t>(v.size()))) return base::Err{write_refused()};
          for (const Value& item : v) {
            JORV_TRY(auto done, write_value_at(sink, item, depth + 1));
            (void)done;
          }
          return base::Unit{};
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          if (!write_map_header(sink, static_cast<std::uint32_t>(v.size()))) return base::Err{write_refused()};
          for (const MapEntry& entry : v) {
            JORV_TRY(auto k, write_value_at(sink, entry.key, depth + 1));
            JORV_TRY(auto x, write_value_at(sink, entry.value, depth + 1));
            (void)k;
            (void)x;
          }
          return base::Unit{};
        } else {
          return check(write_ext(sink, v.type, v.data));
        }
      },
      value.storage());
}

EncodeResult write_json_at(Sink& sink, const base::json::Value& value, int depth) {
  if (depth > kWriteDepthLimit) return base::Err{MessagePackEncodeError{MessagePackEncodeError::Kind::DepthLimit, {}}};
  return std::visit(
      [&](const auto& v) -> EncodeResult {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, base::json::Null>) {
          return check(write_nil(sink));
        } else if constexpr (std::is_same_v<T, bool>) {
          return check(write_bool(sink, v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return check(write_uint(sink, v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return check(write_sint(sink, v));
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          return check(write_f64(sink, static_cast<double>(v)));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return check(write_str(sink, v));
        } else if constexpr (std::is_same_v<T, base::json::Array>) {
          if (!write_array_header(sink, static_cast<std::uint32_t>(v.size()))) return base::Err{write_refused()};
          for (const base::json::Value& item : v) {
            JORV_TRY(auto done, write_json_at(sink, item, depth + 1));
            (void)done;
          }
          return base::Unit{};
        } else {
          // json::Object is a std::map: keys already ascend in byte order.
          if (!write_map_header(sink, static_cast<std::uint32_t>(v.size()))) return base::Err{write_refused()};
          for (const auto& [key, item] : v) {
            if (!write_str(sink, key)) return base::Err{write_refused()};
            JORV_TRY(auto done, write_json_at(sink, item, depth + 1));
            (void)done;
          }
          return base::Unit{};
        }
      },
      value.storage());
}

}  // namespace

base::Result<base::Unit, MessagePackEncodeError> write_value(Sink& sink, const Value& value) {
  return write_value_at(sink, value, 0);
}

base::Result<base::Unit, MessagePackEncodeError> write_json_value(Sink& sink, const base::json::Value& value) {
  return write_json_at(sink, value, 0);
}

base::Result<std::vector<std::uint8_t>, MessagePackEncodeError> write_msgpack_value(const Value& value) {
  try {
    std::vector<std::uint8_t> out;
    Sink sink(out);
    JORV_TRY(auto done, write_value(sink, value));
    (void)done;
    return out;
  } catch (const std::bad_alloc&) {
    return base::Err{MessagePackEncodeError{MessagePackEncodeError::Kind::Syntax, "out of memory"}};
  }
}

namespace {

using DecodeError = MessagePackDecodeError;
using DecodeKind = MessagePackDecodeError::Kind;

struct Open {
  Value container;       // an Array or a Map being filled
  std::uint64_t remaining;  // elements or entries still to come
  bool is_map;
  bool have_key = false;
  Value key;
};

}  // namespace

base::Result<ReadValue, MessagePackDecodeError> read_msgpack_value(std::span<const std::uint8_t> bytes,
                                                                   std::uint16_t max_depth) {
  Cursor c(bytes);
  std::vector<Open> open;
  const DecodeError marker_eof{DecodeKind::MarkerRead, "failed to fill whole buffer"};
  const DecodeError data_eof{DecodeKind::DataRead, "failed to fill whole buffer"};
  const DecodeError body_eof{DecodeKind::DataRead, "unexpected end of file"};

  auto be = [&](std::size_t n, std::uint64_t& out) -> bool {
    if (c.remaining() < n) return false;
    out = 0;
    for (std::uint8_t b : c.take(n)) out = (out << 8) | b;
    return true;
  };
  auto body = [&](std::uint64_t n, std::span<const std::uint8_t>& out) -> bool {
    if (n > c.remaining()) return false;
    out = c.take(static_cast<std::size_t>(n));
    return true;
  };

  while (true) {
    if (open.size() >= max_depth) return base::Err{DecodeError{DecodeKind::DepthLimit, {}}};
    if (c.empty()) return base::Err{marker_eof};
    const std::uint8_t m = c.take_byte();
    Value v;
    std::uint64_t count = 0;
    int container = 0;  // 1 array, 2 map
    std::uint64_t n = 0;
    std::span<const std::uint8_t> data;
    if (m <= 0x7F) {
      v = Value(std::uint64_t{m});
    } else if (m >= 0xE0) {
      v = Value(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    } else if (m <= 0x8F) {
      container = 2;
      count = m & 0x0F;
    } else if (m <= 0x9F) {
      container = 1;
      count = m & 0x0F;
    } else if (m <= 0xBF) {
      if (!body(m & 0x1F, data)) return base::Err{body_eof};
      v = Value(String{std::string(data.begin(), data.end())});
    } else {
      switch (m) {
        case 0xC0: v = Value(Nil{}); break;
        case 0xC1: return base::Err{DecodeError{DecodeKind::WrongMarker, "Reserved"}};
        case 0xC2: v = Value(false); break;
        case 0xC3: v = Value(true); break;
        case 0xC4: case 0xC5: case 0xC6:
        case 0xD9: case 0xDA: case 0xDB: {
          const std::size_t width = (m == 0xC4 || m == 0xD9) ? 1 : (m == 0xC5 || m == 0xDA) ? 2 : 4;
          if (!be(width, n)) return base::Err{data_eof};
          if (!body(n, data)) return base::Err{body_eof};
          if (m <= 0xC6) v = Value(Binary{std::vector<std::uint8_t>(data.begin(), data.end())});
          else v = Value(String{std::string(data.begin(), data.end())});
          break;
        }
        case 0xC7: case 0xC8: case 0xC9:
        case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8: {
          if (m >= 0xD4) {
            n = std::uint64_t{1} << (m - 0xD4);
          } else if (!be(m == 0xC7 ? 1 : m == 0xC8 ? 2 : 4, n)) {
            return base::Err{data_eof};
          }
          std::uint64_t type = 0;
          if (!be(1, type)) return base::Err{data_eof};
          if (!body(n, data)) return base::Err{body_eof};
          v = Value(Ext{static_cast<std::int8_t>(static_cast<std::uint8_t>(type)),
                        std::vector<std::uint8_t>(data.begin(), data.end())});
          break;
        }
        case 0xCA: {
          if (!be(4, n)) return base::Err{data_eof};
          v = Value(std::bit_cast<float>(static_cast<std::uint32_t>(n)));
          break;
        }
        case 0xCB: {
          if (!be(8, n)) return base::Err{data_eof};
          v = Value(std::bit_cast<double>(n));
          break;
        }
        case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
          if (!be(std::size_t{1} << (m - 0xCC), n)) return base::Err{data_eof};
          v = Value(n);
          break;
        }
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
          const std::size_t width = std::size_t{1} << (m - 0xD0);
          if (!be(width, n)) return base::Err{data_eof};
          std::int64_t s;
          switch (width) {
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): the sign extension is the point
            case 1: s = static_cast<std::int8_t>(static_cast<std::uint8_t>(n)); break;
            case 2: s = static_cast<std::int16_t>(static_cast<std::uint16_t>(n)); break;
            case 4: s = static_cast<std::int32_t>(static_cast<std::uint32_t>(n)); break;
            default: s = static_cast<std::int64_t>(n); break;
          }
          v = Value(s);
          break;
        }
        case 0xDC: case 0xDD: case 0xDE: case 0xDF: {
          container = (m <= 0xDD) ? 1 : 2;
          if (!be((m == 0xDC || m == 0xDE) ? 2 : 4, count)) return base::Err{data_eof};
          break;
        }
        default: return base::Err{DecodeError{DecodeKind::WrongMarker, "Reserved"}};
      }
    }
    if (container != 0) {
      if (count > 0) {
        // No reservation from the declared count: every element must still arrive as bytes.
        open.push_back(Open{container == 1 ? Value(Value::Array{}) : Value(Value::Map{}), count, container == 2, false, Value()});
        continue;
      }
      v = container == 1 ? Value(Value::Array{}) : Value(Value::Map{});
    }
    // Attach the finished value to the innermost open container, closing those that become full.
    while (true) {
      if (open.empty()) return ReadValue{std::move(v), c.remaining()};
      Open& top = open.back();
      if (top.is_map) {
        if (!top.have_key) {
          top.key = std::move(v);
          top.have_key = true;
          break;
        }
        std::get<Value::Map>(top.container.storage()).push_back(MapEntry{std::move(top.key), std::move(v)});
        top.have_key = false;
      } else {
        std::get<Value::Array>(top.container.storage()).push_back(std::move(v));
      }
      if (--top.remaining > 0) break;
      v = std::move(top.container);
      open.pop_back();
    }
  }
}

}  // namespace brenn::common::msgpack

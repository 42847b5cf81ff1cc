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

EncodeResult check_depth(int depth) {
  if (depth > kWriteDepthLimit) return base::Err{MessagePackEncodeError{MessagePackEncodeError::Kind::DepthLimit, {}}};
  return base::Unit{};
}

std::uint32_t count_of(const auto& elements) { return static_cast<std::uint32_t>(elements.size()); }

// An array or a map of either tree: `header` says whether its header was written; then each element (an
// item, or a key and its value) through the tree's own writer.
template <class Elements, class WriteElement>
EncodeResult write_elements(bool header, const Elements& elements, WriteElement write_element) {
  if (!header) return base::Err{write_refused()};
  for (const auto& element : elements) {
    JORV_TRY(auto done, write_element(element));
    (void)done;
  }
  return base::Unit{};
}

EncodeResult write_value_at(Sink& sink, const Value& value, int depth) {
  JORV_TRY(auto shallow, check_depth(depth));
  (void)shallow;
  const auto inner = [&](const Value& item) { return write_value_at(sink, item, depth + 1); };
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
          return write_elements(write_array_header(sink, count_of(v)), v, inner);
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          return write_elements(write_map_header(sink, count_of(v)), v, [&](const MapEntry& entry) -> EncodeResult {
            JORV_TRY(auto key, inner(entry.key));
            (void)key;
            return inner(entry.value);
          });
        } else {
          return check(write_ext(sink, v.type, v.data));
        }
      },
      value.storage());
}

EncodeResult write_json_at(Sink& sink, const base::json::Value& value, int depth) {
  JORV_TRY(auto shallow, check_depth(depth));
  (void)shallow;
  const auto inner = [&](const base::json::Value& item) { return write_json_at(sink, item, depth + 1); };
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
          return write_elements(write_array_header(sink, count_of(v)), v, inner);
        } else {
          // json::Object is a std::map: keys already ascend in byte order.
          return write_elements(write_map_header(sink, count_of(v)), v, [&](const auto& entry) -> EncodeResult {
            if (!write_str(sink, entry.first)) return base::Err{write_refused()};
            return inner(entry.second);
          });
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
  const DecodeError marker_eof{DecodeKind::MarkerRead, "failed to fill whole buffer"};
  const DecodeError data_eof{DecodeKind::DataRead, "failed to fill whole buffer"};
  const DecodeError body_eof{DecodeKind::DataRead, "unexpected end of file"};
  // The one walk of the grammar decides, with its rules of levels, lengths and ends, whether the bytes
  // begin with a whole value; the building below only reads what it has measured.
  MeasureState state;
  const auto measured = walk_values(bytes, state, {.contents_within = true, .levels = max_depth});
  if (!measured.ok()) {
    switch (measured.error()) {
      case WalkStop::MarkerEnd: return base::Err{marker_eof};
      case WalkStop::DataEnd: return base::Err{data_eof};
      case WalkStop::Reserved: return base::Err{DecodeError{DecodeKind::WrongMarker, "Reserved"}};
      case WalkStop::TooDeep: return base::Err{DecodeError{DecodeKind::DepthLimit, {}}};
      case WalkStop::BodyEnd:
        // An extension value cut off before its type byte fails as a data read; any other body as a body.
        if (family(bytes[state.marker]) == Family::Ext && state.pos == bytes.size()) return base::Err{data_eof};
        return base::Err{body_eof};
      case WalkStop::TooLong:
      case WalkStop::Refused: break;
    }
    return base::Err{body_eof};
  }
  Cursor c(bytes.first(measured.value()));
  std::vector<Open> open;

  auto body = [&](std::uint64_t n, std::span<const std::uint8_t>& out) -> bool {
    if (n > c.remaining()) return false;
    out = c.take(static_cast<std::size_t>(n));
    return true;
  };

  while (true) {
    if (c.empty()) return base::Err{marker_eof};
    const std::uint8_t m = c.take_byte();
    const Family f = family(m);
    Value v;
    std::uint64_t count = 0;
    int container = 0;  // 1 array, 2 map
    std::span<const std::uint8_t> data;
    switch (f) {
      case Family::Nil: v = Value(Nil{}); break;
      case Family::Reserved: return base::Err{DecodeError{DecodeKind::WrongMarker, "Reserved"}};
      case Family::Bool: v = Value(marker(m).inline_length != 0); break;
      case Family::Uint:
      case Family::Int:
      case Family::Float32:
      case Family::Float64: {
        const auto bits = read_number(c, m);
        if (!bits) return base::Err{data_eof};
        if (f == Family::Uint) v = Value(*bits);
        else if (f == Family::Int) v = Value(static_cast<std::int64_t>(*bits));
        else if (f == Family::Float32) v = Value(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)));
        else v = Value(std::bit_cast<double>(*bits));
        break;
      }
      case Family::Str:
      case Family::Bin:
      case Family::Ext:
      case Family::Array:
      case Family::Map: {
        const auto length = read_length(c, m);
        if (!length) return base::Err{data_eof};
        if (f == Family::Array || f == Family::Map) {
          container = f == Family::Array ? 1 : 2;
          count = *length;
          break;
        }
        std::uint8_t type = 0;
        if (f == Family::Ext) {
          if (c.empty()) return base::Err{data_eof};
          type = c.take_byte();
        }
        if (!body(*length, data)) return base::Err{body_eof};
        if (f == Family::Str) v = Value(String{std::string(data.begin(), data.end())});
        else if (f == Family::Bin) v = Value(Binary{std::vector<std::uint8_t>(data.begin(), data.end())});
        else v = Value(Ext{static_cast<std::int8_t>(type), std::vector<std::uint8_t>(data.begin(), data.end())});
        break;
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
      if (open.empty()) return ReadValue{std::move(v), bytes.size() - measured.value()};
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

bool is_one_value(std::span<const std::uint8_t> bytes, std::uint16_t max_depth) {
  MeasureState state;
  auto end = walk_values(bytes, state, {.contents_within = true, .levels = max_depth});
  return end.ok() && end.value() == bytes.size();
}

}  // namespace brenn::common::msgpack

#include "brenn/common/msgpack/value.hpp"

#include <new>

namespace brenn::common::msgpack {

MessagePackEncodeError write_refused() {
  return {MessagePackEncodeError::Kind::InvalidValueWrite, "error while writing multi-byte MessagePack value"};
}

namespace {

using EncodeResult = Result<Unit, MessagePackEncodeError>;

EncodeResult check(bool ok) {
  if (!ok) return Err{write_refused()};
  return Unit{};
}

EncodeResult write_value_at(Sink& sink, const Value& value, int depth) {
  if (depth > kWriteDepthLimit) return Err{MessagePackEncodeError{MessagePackEncodeError::Kind::DepthLimit, {}}};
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
          if (!is_utf8(bytes)) return check(write_bin(sink, bytes));
          return check(write_str(sink, v.bytes));
        } else if constexpr (std::is_same_v<T, Binary>) {
          return check(write_bin(sink, v.bytes));
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          if (!write_array_header(sink, static_cast<std::uint32_t>(v.size()))) return Err{write_refused()};
          for (const Value& item : v) {
            JORV_TRY(auto done, write_value_at(sink, item, depth + 1));
            (void)done;
          }
          return Unit{};
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          if (!write_map_header(sink, static_cast<std::uint32_t>(v.size()))) return Err{write_refused()};
          for (const MapEntry& entry : v) {
            JORV_TRY(auto k, write_value_at(sink, entry.key, depth + 1));
            JORV_TRY(auto x, write_value_at(sink, entry.value, depth + 1));
            (void)k;
            (void)x;
          }
          return Unit{};
        } else {
          return check(write_ext(sink, v.type, v.data));
        }
      },
      value.storage());
}

EncodeResult write_json_at(Sink& sink, const json::Value& value, int depth) {
  if (depth > kWriteDepthLimit) return Err{MessagePackEncodeError{MessagePackEncodeError::Kind::DepthLimit, {}}};
  return std::visit(
      [&](const auto& v) -> EncodeResult {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, json::Null>) {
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
        } else if constexpr (std::is_same_v<T, json::Array>) {
          if (!write_array_header(sink, static_cast<std::uint32_t>(v.size()))) return Err{write_refused()};
          for (const json::Value& item : v) {
            JORV_TRY(auto done, write_json_at(sink, item, depth + 1));
            (void)done;
          }
          return Unit{};
        } else {
          // json::Object is a std::map: keys already ascend in byte order.
          if (!write_map_header(sink, static_cast<std::uint32_t>(v.size()))) return Err{write_refused()};
          for (const auto& [key, item] : v) {
            if (!write_str(sink, key)) return Err{write_refused()};
            JORV_TRY(auto done, write_json_at(sink, item, depth + 1));
            (void)done;
          }
          return Unit{};
        }
      },
      value.storage());
}

}  // namespace

Result<Unit, MessagePackEncodeError> write_value(Sink& sink, const Value& value) {
  return write_value_at(sink, value, 0);
}

Result<Unit, MessagePackEncodeError> write_json_value(Sink& sink, const json::Value& value) {
  return write_json_at(sink, value, 0);
}

Result<std::vector<std::uint8_t>, MessagePackEncodeError> write_msgpack_value(const Value& value) {
  try {
    std::vector<std::uint8_t> out;
    Sink sink(out);
    JORV_TRY(auto done, write_value(sink, value));
    (void)done;
    return out;
  } catch (const std::bad_alloc&) {
    return Err{MessagePackEncodeError{MessagePackEncodeError::Kind::Syntax, "out of memory"}};
  }
}

}  // namespace brenn::common::msgpack

// A generic MessagePack value (the structured form of user data) and the writers of generic values:
// MessagePack values and JSON values, each in the shortest forms.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "brenn/common/msgpack/decode.hpp"
#include "brenn/common/msgpack/write.hpp"

namespace brenn::common::msgpack {

struct MapEntry;

struct Nil {
  friend bool operator==(Nil, Nil) { return true; }
};
// A string value; bytes that are not valid UTF-8 are written as binary.
struct String {
  std::string bytes;
  friend bool operator==(const String&, const String&) = default;
};
struct Binary {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Binary&, const Binary&) = default;
};
struct Ext {
  std::int8_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Ext&, const Ext&) = default;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Map = std::vector<MapEntry>;  // entries in stored order; keys may be any value
  // Integers: non-negative values as std::uint64_t, negative ones as std::int64_t.
  using Storage = std::variant<Nil, bool, std::uint64_t, std::int64_t, float, double, String, Binary, Array, Map, Ext>;

  Value();
  Value(Nil);
  Value(bool b);
  Value(std::uint64_t u);
  Value(std::int64_t i);
  Value(int i);
  Value(float f);
  Value(double d);
  Value(String s);
  Value(const char* s);
  Value(Binary b);
  Value(Array a);
  Value(Map m);
  Value(Ext e);

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// Defined here, where MapEntry is complete, so every alternative of the storage is a complete type.
inline Value::Value() : v_(Nil{}) {}
inline Value::Value(Nil) : v_(Nil{}) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(std::int64_t i) : v_(i >= 0 ? Storage(static_cast<std::uint64_t>(i)) : Storage(i)) {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(float f) : v_(f) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(String s) : v_(std::move(s)) {}
inline Value::Value(const char* s) : v_(String{s}) {}
inline Value::Value(Binary b) : v_(std::move(b)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Map m) : v_(std::move(m)) {}
inline Value::Value(Ext e) : v_(std::move(e)) {}
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Nesting limit of the writers: deeper values are refused with "depth limit exceeded".
inline constexpr int kWriteDepthLimit = 1024;

// Appends one value in the shortest forms. A growable sink never refuses bytes; a fixed one may.
base::Result<base::Unit, MessagePackEncodeError> write_value(Sink& sink, const Value& value);
// A JSON value: integers by sign, every other number as a 64-bit float, objects with keys ascending.
base::Result<base::Unit, MessagePackEncodeError> write_json_value(Sink& sink, const base::json::Value& value);

// One value written into a new byte vector of its own.
base::Result<std::vector<std::uint8_t>, MessagePackEncodeError> write_msgpack_value(const Value& value);

// One value read from the front of the bytes and how many bytes follow it.
struct ReadValue {
  Value value;
  std::size_t remaining = 0;
};
// Reads one value with at most `max_depth` levels of nesting (the top-level value is level 1), without
// recursion. Strings keep their bytes even when they are not UTF-8.
base::Result<ReadValue, MessagePackDecodeError> read_msgpack_value(std::span<const std::uint8_t> bytes,
                                                                   std::uint16_t max_depth = 1024);

// Whether read_msgpack_value(bytes, max_depth) reads a value with no bytes left, found by walking the bytes
// without building anything.
bool is_one_value(std::span<const std::uint8_t> bytes, std::uint16_t max_depth);

// The error a refused write reports.
MessagePackEncodeError write_refused();

}  // namespace brenn::common::msgpack

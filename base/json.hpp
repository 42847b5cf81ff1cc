// The JSON value type and the JSON writer shared by every subsystem.
//
// Objects are maps sorted by key in ascending byte order (std::string compares like memcmp), so written
// objects always list their keys in ascending order. Numbers keep their kind: unsigned and signed 64-bit
// integers are written as integers, floats in their shortest round-trip form ("1.0", "0.1", "1e-7",
// "1.5e20"); F32 values are written in the shortest form of the 32-bit float ("0.9", not
// "0.8999999761581421"). Non-finite floats are written as null. The reader lives in the network
// library (brenn/common/json_reader.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class Value {
 public:
  using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, double, float, std::string, Array, Object>;

  Value() : v_(Null{}) {}
  Value(Null) : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::uint32_t u) : v_(std::uint64_t{u}) {}
  Value(std::uint16_t u) : v_(std::uint64_t{u}) {}
  Value(std::uint8_t u) : v_(std::uint64_t{u}) {}
  // Signed integers: non-negative values are kept as unsigned, as the reader does.
  Value(std::int64_t i) : v_(i >= 0 ? Storage(static_cast<std::uint64_t>(i)) : Storage(i)) {}
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_u64() const { return std::holds_alternative<std::uint64_t>(v_); }
  bool is_i64() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_f64() const { return std::holds_alternative<double>(v_); }
  bool is_number() const { return is_u64() || is_i64() || is_f64() || std::holds_alternative<float>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

// Compact JSON text (no spaces), keys in ascending byte order.
std::string to_string(const Value& value);
void write(std::string& out, const Value& value);

// A JSON string literal with the escapes JSON requires (", \, control characters); other bytes as-is.
void write_string(std::string& out, std::string_view text);

// Shortest round-trip text of a float as the JSON writer prints it ("1.0", "1e-7", "1.5e20").
std::string format_f64(double value);
std::string format_f32(float value);

}  // namespace base::json

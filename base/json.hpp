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

// The accessors of a JSON tree: `Tree` (this Value, or the reader's Node, whose objects keep their members
// in document order) holds a std::variant, reached through its storage(), whose alternatives include Null,
// bool, std::uint64_t, std::int64_t, double, std::string, `TreeArray` and `TreeObject`. The as_* accessors
// take a value of that kind (std::bad_variant_access otherwise).
template <class Tree, class TreeArray, class TreeObject>
class TreeAccess {
 public:
  bool is_null() const { return holds<Null>(); }
  bool is_bool() const { return holds<bool>(); }
  bool is_u64() const { return holds<std::uint64_t>(); }
  bool is_i64() const { return holds<std::int64_t>(); }
  bool is_f64() const { return holds<double>(); }
  bool is_string() const { return holds<std::string>(); }
  bool is_array() const { return holds<TreeArray>(); }
  bool is_object() const { return holds<TreeObject>(); }

  bool as_bool() const { return get<bool>(); }
  std::uint64_t as_u64() const { return get<std::uint64_t>(); }
  std::int64_t as_i64() const { return get<std::int64_t>(); }
  double as_f64() const { return get<double>(); }
  const std::string& as_string() const { return get<std::string>(); }
  const TreeArray& as_array() const { return get<TreeArray>(); }
  const TreeObject& as_object() const { return get<TreeObject>(); }

  friend bool operator==(const Tree& a, const Tree& b) { return a.storage() == b.storage(); }

 protected:
  template <class T>
  bool holds() const {
    return std::holds_alternative<T>(static_cast<const Tree&>(*this).storage());
  }
  template <class T>
  const T& get() const {
    return std::get<T>(static_cast<const Tree&>(*this).storage());
  }

 private:
  friend Tree;
  TreeAccess() = default;
};

class Value : public TreeAccess<Value, Array, Object> {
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

  bool is_number() const { return is_u64() || is_i64() || is_f64() || holds<float>(); }
  using TreeAccess::as_array;
  using TreeAccess::as_object;
  Array& as_array() { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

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

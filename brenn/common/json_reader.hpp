// The JSON reader: one set of reading rules and error texts for every JSON text the module reads.
//
// Three ways in:
//   - parse_json_value(text): one value into json::Value (objects sorted by key, a repeated key keeps its
//     last value);
//   - parse_node(text): one value into a Node, the generic tree that keeps object members in document
//     order (repeated keys included), for readers that try several forms of a record in turn;
//   - Reader: a pull reader over the text for record readers that read straight from the text, so that
//     every error carries the line and column at which reading stopped.
//
// Errors have a message and, where the reader knows one, a position; display() gives
// "{message} at line {line} column {column}" or the message alone. Lines count from 1; the column is the
// number of bytes of that line up to and including the byte at which reading stopped (0 when the
// reader stopped at the start of a line).
//
// Reading rules: whitespace is space, tab, line feed and carriage return only; a nesting budget of 128
// (127 levels read, the 128th fails with "recursion limit exceeded"); strings must be valid UTF-8 with
// control characters escaped and surrogate escapes paired; numbers are u64 when non-negative integers that
// fit, i64 when negative integers that fit, f64 otherwise ("number out of range" when too large).
//
// Writing a record reader with Reader (the conventions every record shares):
//
//   auto peek = r.peek_ws();                       // next byte after whitespace, or nullopt at the end
//   if (peek == '{') {
//     JORV_TRY(auto entered, r.enter_object());    // takes one unit of the nesting budget
//     bool first = true;
//     for (;;) {
//       JORV_TRY(auto key, r.next_key(first));     // nullopt at the closing brace
//       if (!key) break;
//       ... duplicate check: return Err{r.object_error(duplicate_field("x"))};
//       JORV_TRY(auto colon, r.colon());
//       ... read the member's value, or JORV_TRY(auto skipped, r.skip_value());
//     }
//     ... missing required member: return Err{r.object_error(missing_field("x"))};
//     JORV_TRY(auto closed, r.end_object());
//   } else if (peek == '[') { ... enter_array / next_element / array_error / end_array ... }
//   else return Err{r.invalid_type("struct X")};
//   ...
//   JORV_TRY(auto done, r.finish());               // only whitespace may follow
//
// Errors made without a position inside a record (missing, duplicate, invalid length, untagged forms that
// do not fit) get the reader's position through object_error / array_error / fix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace brenn::common::json {

// The reader builds base's JSON values; its namespace names them and their writer too, so that one alias
// (`json::`) serves the code that reads JSON, handles the values and writes them.
using base::json::Array;
using base::json::format_f32;
using base::json::format_f64;
using base::json::Null;
using base::json::Object;
using base::json::to_string;
using base::json::Value;
using base::json::write;
using base::json::write_string;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position position) : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  bool has_position() const { return position_.has_value(); }
  void set_position(Position p) { position_ = p; }

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using JsonResult = base::Result<T, Error>;

// A parsed JSON number in the form the reading rules give it.
struct Number {
  enum class Kind { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  static Number from_u64(std::uint64_t v) { return Number{Kind::U64, v, 0, 0.0}; }
  static Number from_i64(std::int64_t v) { return Number{Kind::I64, 0, v, 0.0}; }
  static Number from_f64(double v) { return Number{Kind::F64, 0, 0, v}; }
  bool is_integer() const { return kind != Kind::F64; }
};

// The generic tree: like Value, but objects keep their members in document order.
class Node : public base::json::TreeAccess<Node, std::vector<Node>, std::vector<std::pair<std::string, Node>>> {
 public:
  using Array = std::vector<Node>;
  using Members = std::vector<std::pair<std::string, Node>>;
  using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Members>;

  Node() : v_(Null{}) {}
  explicit Node(Storage v) : v_(std::move(v)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // The same value with objects as sorted maps (a repeated key keeps its last value).
  Value to_value() const;

 private:
  Storage v_;
};

// ---- Texts of record errors -------------------------------------------------------------------------

// What was found, as invalid-type and invalid-value messages describe it: "null", "boolean `true`",
// "integer `-5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);
std::string describe(const Value& value);
std::string describe(const Number& number);
std::string describe_string(std::string_view text);  // "string \"...\"" with source-code escapes
std::string describe_bool(bool b);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
std::string expected_names(std::initializer_list<std::string_view> names);

Error invalid_type(std::string_view found, std::string_view expected);   // invalid type: {}, expected {}
Error invalid_value(std::string_view found, std::string_view expected);  // invalid value: {}, expected {}
Error invalid_length(std::size_t length, std::string_view expected);     // invalid length {}, expected {}
Error missing_field(std::string_view name);                              // missing field `{}`
Error duplicate_field(std::string_view name);                            // duplicate field `{}`
Error unknown_variant(std::string_view found, std::span<const std::string_view> names);
Error unknown_field(std::string_view found, std::span<const std::string_view> names);
Error untagged_mismatch(std::string_view type_name);  // data did not match any variant of untagged enum {}

// ---- Reading whole texts ------------------------------------------------------------------------------

JsonResult<Value> parse_json_value(std::string_view text);
// The same with room for `levels` nested arrays and objects (the one more fails with "recursion limit
// exceeded").
JsonResult<Value> parse_json_value(std::string_view text, int levels);

// Nesting of the values the room puts on its message stream. User data (and messages) that peers send are
// read as values of at most kUserDataLevels levels (as msgpack::read_msgpack_value counts them: the
// top-level value at level 1, an empty array or map, binary or extension value taking the one level it
// lies at), both by the room's event converter and by the cipher's synthesized events; the message
// stream's reader takes every value that nesting allows, that is the user data inside an event and its
// body ({"PeerJoined":{"user_data":...}}).
inline constexpr int kUserDataLevels = 1024;
inline constexpr int kMessageTextLevels = kUserDataLevels + 2;
JsonResult<Node> parse_node(std::string_view text);

// ---- The pull reader ------------------------------------------------------------------------------------

class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view text) : in_(text) {}
  // A reader with room for `levels` nested arrays and objects.
  Reader(std::string_view text, int levels) : in_(text), depth_(levels + 1) {}

  std::size_t offset() const { return pos_; }
  std::string_view text() const { return in_; }

  // Skips whitespace and returns the next byte without taking it; nullopt at the end of the input.
  std::optional<unsigned char> peek_ws();

  // An error at the current offset, and one that includes the next byte (the one that stopped reading).
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // Gives an error without a position the current one.
  Error fix(Error e) const;
  Position position_at(std::size_t offset) const;

  // Whole values.
  JsonResult<Value> read_value();
  JsonResult<Node> read_node();
  base::VoidResult<Error> skip_value();
  // After the value: only whitespace may follow ("trailing characters").
  base::VoidResult<Error> finish();

  // Scalars. Each skips leading whitespace; a value of another kind is an invalid-type error naming
  // `expected`, positioned after the value (before it for arrays and objects).
  JsonResult<std::string> read_string(std::string_view expected);
  JsonResult<bool> read_bool(std::string_view expected);
  JsonResult<Number> read_number(std::string_view expected);
  // For optional members: takes a null and returns true, or returns false leaving the value in place.
  JsonResult<bool> read_null_if_present();
  // A unit-only enumeration: the variant's name as a string, or an object with that name as its single
  // key and null as its value. Returns the index into `names`.
  JsonResult<std::size_t> read_unit_variant(std::span<const std::string_view> names);
  // The invalid-type error for the value that starts here (takes a scalar; a syntax error wins).
  Error invalid_type(std::string_view expected);

  // Containers. enter_* takes the opening bracket or brace (with one unit of the nesting budget); the
  // caller has checked it with peek_ws(). `first` is the caller's flag, true before the first element.
  base::VoidResult<Error> enter_array();
  base::VoidResult<Error> enter_object();
  JsonResult<bool> next_element(bool& first);
  JsonResult<std::optional<std::string>> next_key(bool& first);
  base::VoidResult<Error> colon();
  base::VoidResult<Error> end_array();
  base::VoidResult<Error> end_object();
  // Positions an error raised inside an object or array the way the reader ends the container: it steps
  // over the closing brace (or bracket, or a comma after an element) when that comes next.
  Error object_error(Error e);
  Error array_error(Error e);

 private:
  template <class T>
  JsonResult<T> parse_any();
  base::VoidResult<Error> parse_ident(std::string_view rest);
  JsonResult<Number> parse_number(bool positive);
  JsonResult<Number> parse_float(std::size_t start, bool positive, std::uint64_t significand, bool long_integer);
  base::VoidResult<Error> parse_string(std::string& out);  // after the opening quote
  base::VoidResult<Error> parse_escape(std::string& out);
  JsonResult<std::uint16_t> hex4();

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = kDepthBudget;
};

}  // namespace brenn::common::json

/*
 * Parses JSON text with a hand-written recursive reader. The target is a Value, whose objects are
 * filled through insert_or_assign, or a Node, whose members keep their order and any repeated
 * keys. It can also skip a value without building anything. The single template parse_any serves
 * all three targets by choosing a container type for each. The Reader tracks a byte offset pos_
 * and a depth_ budget, taken when an array or object opens and given back when it closes. Errors
 * get a line and column by rescanning the input up to an offset. The describe and error-text
 * helpers build the messages that typed readers return on mismatches.
 */
#include "brenn/common/json_reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"
#include "brenn/common/debug_quote.hpp"

namespace brenn::common::json {

namespace {

// Only the four JSON whitespace bytes count; form feed and vertical tab are not skipped.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hex digit, which hex4 turns into an "invalid escape" error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes cp as 1 to 4 UTF-8 bytes, for example 0xE9 becomes 0xC3 0xA9. Callers pass at most
// 0x10FFFF, the largest code point a surrogate pair can form.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Parsing discards the value: used to step over members a record does not know.
struct Skip {};

// What parse_any<T> returns for a value: the value itself, or nothing when skipping.
template <class T, class V>
T made(V&& value) {
  // With Skip nothing is built, so skipping a large value allocates no strings or containers for
  // it.
  if constexpr (std::is_same_v<T, Skip>) return Skip{};
  else return T(std::forward<V>(value));
}

}  // namespace

std::string Error::display() const {
  if (!position_) return message_;
  return message_ + " at line " + std::to_string(position_->line) + " column " + std::to_string(position_->column);
}

// ---- Texts ------------------------------------------------------------------------------------------

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe_string(std::string_view text) { return "string " + debug_quoted(text); }

namespace {
std::string describe_u64(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_i64(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_f64(double v) { return "floating point `" + format_f64(v) + "`"; }
}  // namespace

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return describe_u64(n.u);
    case Number::Kind::I64: return describe_i64(n.i);
    case Number::Kind::F64: break;
  }
  return describe_f64(n.f);
}

namespace {
// The description of a tree's value or a written value: one overload per alternative of either.
struct Describe {
  std::string operator()(Null) const { return "null"; }
  std::string operator()(bool b) const { return describe_bool(b); }
  std::string operator()(std::uint64_t u) const { return describe_u64(u); }
  std::string operator()(std::int64_t i) const { return describe_i64(i); }
  std::string operator()(double f) const { return describe_f64(f); }
  std::string operator()(float f) const { return describe_f64(static_cast<double>(f)); }
  std::string operator()(const std::string& s) const { return describe_string(s); }
  std::string operator()(const Node::Array&) const { return "sequence"; }
  std::string operator()(const Array&) const { return "sequence"; }
  std::string operator()(const Node::Members&) const { return "map"; }
  std::string operator()(const Object&) const { return "map"; }
};
}  // namespace

std::string describe(const Node& node) { return std::visit(Describe{}, node.storage()); }
std::string describe(const Value& value) { return std::visit(Describe{}, value.storage()); }

// Two names are joined with "or"; three or more give "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string expected_names(std::initializer_list<std::string_view> names) {
  return expected_names(std::span<const std::string_view>(names.begin(), names.size()));
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return Error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }
Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }
Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  return Error("unknown variant `" + std::string(found) + "`, expected " + expected_names(names));
}
Error unknown_field(std::string_view found, std::span<const std::string_view> names) {
  if (names.empty()) return Error("unknown field `" + std::string(found) + "`, there are no fields");
  return Error("unknown field `" + std::string(found) + "`, expected " + expected_names(names));
}
Error untagged_mismatch(std::string_view type_name) {
  return Error("data did not match any variant of untagged enum " + std::string(type_name));
}

// Converts recursively. Members go through insert_or_assign, so of two equal keys in a Node the
// later one's value ends up in the Object.
Value Node::to_value() const {
  struct V {
    Value operator()(Null) const { return Value(); }
    Value operator()(bool b) const { return Value(b); }
    Value operator()(std::uint64_t u) const { return Value(u); }
    Value operator()(std::int64_t i) const { return Value(i); }
    Value operator()(double f) const { return Value(f); }
    Value operator()(const std::string& s) const { return Value(s); }
    Value operator()(const Node::Array& a) const {
      base::json::Array out;
      out.reserve(a.size());
      for (const auto& n : a) out.push_back(n.to_value());
      return Value(std::move(out));
    }
    Value operator()(const Node::Members& m) const {
      Object out;
      for (const auto& [k, n] : m) out.insert_or_assign(k, n.to_value());
      return Value(std::move(out));
    }
  };
  return std::visit(V{}, v_);
}

// ---- Reader -------------------------------------------------------------------------------------------

Position Reader::position_at(std::size_t offset) const {
  offset = std::min(offset, in_.size());
  std::size_t line = 1;
  std::size_t start_of_line = 0;
  const char* data = in_.data();
  for (std::size_t i = 0; i < offset; ++i) {
    if (data[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return Position{line, offset - start_of_line};
}

Error Reader::error(std::string message) const { return Error(std::move(message), position_at(pos_)); }

// Points at the byte after pos_, clamped to the input length, so errors found while peeking name
// the offending character itself.
Error Reader::peek_error(std::string message) const {
  return Error(std::move(message), position_at(std::min(in_.size(), pos_ + 1)));
}

// Sets the current position only when the error has none, so a position set by a deeper call is
// kept.
Error Reader::fix(Error e) const {
  if (!e.has_position()) e.set_position(position_at(pos_));
  return e;
}

// Consumes whitespace as a side effect, leaving pos_ on the returned byte; nullopt means only
// whitespace remained.
std::optional<unsigned char> Reader::peek_ws() {
  while (pos_ < in_.size() && is_ws(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  if (pos_ == in_.size()) return std::nullopt;
  return static_cast<unsigned char>(in_[pos_]);
}

// The caller has already consumed the first letter. A mismatching byte is consumed too, so the
// error position lies just past it.
base::VoidResult<Error> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return base::Err{error("EOF while parsing a value")};
    if (in_[pos_++] != expected) return base::Err{error("expected ident")};
  }
  return base::ok();
}

// pos_ never exceeds the input size, so the subtraction cannot wrap. On short input pos_ jumps to
// the end so the EOF error is reported there.
JsonResult<std::uint16_t> Reader::hex4() {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return base::Err{error("EOF while parsing a string")};
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(in_[pos_++]));
    if (v < 0) return base::Err{error("invalid escape")};
    // Folds four hex digits most significant first, for example "00e9" gives 0xE9.
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

base::VoidResult<Error> Reader::parse_escape(std::string& out) {
  if (pos_ >= in_.size()) return base::Err{error("EOF while parsing a string")};
  const char c = in_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return base::ok();
    case '\\': out.push_back('\\'); return base::ok();
    case '/': out.push_back('/'); return base::ok();
    case 'b': out.push_back('\b'); return base::ok();
    case 'f': out.push_back('\f'); return base::ok();
    case 'n': out.push_back('\n'); return base::ok();
    case 'r': out.push_back('\r'); return base::ok();
    case 't': out.push_back('\t'); return base::ok();
    case 'u': break;
    default: return base::Err{error("invalid escape")};
  }
  JORV_TRY(const std::uint16_t n1, hex4());
  // Values from 0xDC00 to 0xDFFF can only end a surrogate pair, so one appearing first is
  // rejected.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return base::Err{error("lone leading surrogate in hex escape")};
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(out, n1);
    return base::ok();
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  if (pos_ >= in_.size()) return base::Err{error("EOF while parsing a string")};
  if (in_[pos_] != '\\') return base::Err{error("unexpected end of hex escape")};
  ++pos_;
  if (pos_ >= in_.size()) return base::Err{error("EOF while parsing a string")};
  if (in_[pos_] != 'u') return base::Err{error("unexpected end of hex escape")};
  ++pos_;
  JORV_TRY(const std::uint16_t n2, hex4());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return base::Err{error("lone leading surrogate in hex escape")};
  push_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return base::ok();
}

// The opening quote is already consumed. Runs of plain bytes are appended in one piece, and each
// escape flushes the run before it. Raw bytes of 0x80 and above pass unchecked until the whole
// decoded string is validated as UTF-8 at the closing quote.
base::VoidResult<Error> Reader::parse_string(std::string& out) {
  out.clear();
  std::size_t start = pos_;
  const std::size_t n = in_.size();
  for (;;) {
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) return base::Err{error("EOF while parsing a string")};
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      out.append(in_.data() + start, pos_ - start);
      ++pos_;
      if (!base::is_utf8(out)) return base::Err{error("invalid unicode code point")};
      return base::ok();
    }
    if (c == '\\') {
      out.append(in_.data() + start, pos_ - start);
      ++pos_;
      JORV_TRY_VOID(parse_escape(out));
      start = pos_;
      continue;
    }
    // Stepping past the control byte puts the reported position just after it.
    ++pos_;
    return base::Err{error("control character (\\u0000-\\u001F) found while parsing a string")};
  }
}

// With positive false the '-' was already consumed, so start backs up one to include it in the
// text handed to parse_float. "0" followed by a digit, as in "01", is rejected.
JsonResult<Number> Reader::parse_number(bool positive) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= in_.size()) return base::Err{error("EOF while parsing a value")};
  const auto c = static_cast<unsigned char>(in_[pos_++]);
  std::uint64_t sig = 0;
  bool long_integer = false;
  if (c == '0') {
    if (pos_ < in_.size() && is_digit(static_cast<unsigned char>(in_[pos_])))
      return base::Err{peek_error("invalid number")};
  } else if (c >= '1' && c <= '9') {
    sig = c - '0';
    while (pos_ < in_.size() && is_digit(static_cast<unsigned char>(in_[pos_]))) {
      const unsigned d = static_cast<unsigned char>(in_[pos_]) - '0';
      // Flags that sig * 10 + d would pass UINT64_MAX. For 18446744073709551616, at the last digit
      // sig is 1844674407370955161, and with d = 6 that exceeds 1844674407370955160, so the
      // literal becomes a double.
      if (!long_integer && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) long_integer = true;
      if (!long_integer) sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return base::Err{error("invalid number")};
  }
  const bool more = pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E');
  if (more || long_integer) return parse_float(start, positive, sig, long_integer);
  if (positive) return Number::from_u64(sig);
  // "-0" becomes the double -0.0 so its sign is kept.
  if (sig == 0) return Number::from_f64(-0.0);
  // Two's-complement negation in unsigned arithmetic; sig = 2^63 gives INT64_MIN.
  if (sig <= (std::uint64_t{1} << 63)) {
    // -sig fits: computed without signed overflow.
    return Number::from_i64(static_cast<std::int64_t>(~sig + 1));
  }
  return Number::from_f64(-static_cast<double>(sig));
}

// The integer digits are rescanned from the text; the significand arguments go unused. The whole
// literal, sign included, goes to from_chars. magnitude counts significant integer digits, lowers
// for each leading zero after the point and adds the exponent. That sign tells an overflowing
// literal from an underflowing one.
JsonResult<Number> Reader::parse_float(std::size_t start, bool positive, std::uint64_t, bool) {
  const std::size_t n = in_.size();
  // Rough decimal magnitude of the literal, to tell overflow from underflow when the conversion fails.
  std::int64_t magnitude = 0;
  bool nonzero_seen = false;
  for (std::size_t i = positive ? start : start + 1; i < pos_; ++i) {
    if (in_[i] != '0') nonzero_seen = true;
    if (nonzero_seen) ++magnitude;
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    std::size_t digits = 0;
    while (pos_ < n && is_digit(static_cast<unsigned char>(in_[pos_]))) {
      if (!nonzero_seen) {
        if (in_[pos_] != '0') nonzero_seen = true;
        else --magnitude;
      }
      ++pos_;
      ++digits;
    }
    // A point with no digits after it, as in "1." or "1.e5", is rejected.
    if (digits == 0) {
      if (pos_ < n) return base::Err{peek_error("invalid number")};
      return base::Err{peek_error("EOF while parsing a value")};
    }
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    bool negative_exp = false;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) negative_exp = in_[pos_++] == '-';
    if (pos_ >= n) return base::Err{error("EOF while parsing a value")};
    if (!is_digit(static_cast<unsigned char>(in_[pos_++]))) return base::Err{error("invalid number")};
    std::int64_t exp = in_[pos_ - 1] - '0';
    while (pos_ < n && is_digit(static_cast<unsigned char>(in_[pos_]))) {
      // The exponent stops growing near 10^8 so magnitude cannot overflow; only its sign matters,
      // and from_chars still reads the full text.
      if (exp < 100000000) exp = exp * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    magnitude += negative_exp ? -exp : exp;
  }
  double value = 0.0;
  const char* first = in_.data() + start;
  const char* last = in_.data() + pos_;
  const auto res = std::from_chars(first, last, value, std::chars_format::general);
  // "1e400" has magnitude 401 and is an error, while "1e-400" has magnitude -399 and becomes 0.0,
  // or -0.0 for a negative literal.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return base::Err{error("number out of range")};
    value = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc() || res.ptr != last) {
    return base::Err{error("invalid number")};
  }
  return Number::from_f64(value);
}

// Recurses for nested values. The container type follows T: Node keeps members in a vector of
// pairs, Value uses the keyed Object, and Skip stores nothing.
template <class T>
JsonResult<T> Reader::parse_any() {
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing a value")};
  switch (*peek) {
    case 'n':
      ++pos_;
      JORV_TRY_VOID(parse_ident("ull"));
      return made<T>(Null{});
    case 't':
      ++pos_;
      JORV_TRY_VOID(parse_ident("rue"));
      return made<T>(true);
    case 'f':
      ++pos_;
      JORV_TRY_VOID(parse_ident("alse"));
      return made<T>(false);
    case '"': {
      ++pos_;
      std::string s;
      JORV_TRY_VOID(parse_string(s));
      return made<T>(std::move(s));
    }
    case '[': {
      JORV_TRY_VOID(enter_array());
      std::conditional_t<std::is_same_v<T, Node>, Node::Array, std::conditional_t<std::is_same_v<T, Value>, Array, Skip>> items;
      bool first = true;
      for (;;) {
        JORV_TRY(const bool more, next_element(first));
        if (!more) break;
        JORV_TRY(T item, parse_any<T>());
        if constexpr (!std::is_same_v<T, Skip>) items.push_back(std::move(item));
      }
      JORV_TRY_VOID(end_array());
      return made<T>(std::move(items));
    }
    case '{': {
      JORV_TRY_VOID(enter_object());
      std::conditional_t<std::is_same_v<T, Node>, Node::Members, std::conditional_t<std::is_same_v<T, Value>, Object, Skip>> members;
      bool first = true;
      for (;;) {
        JORV_TRY(auto key, next_key(first));
        if (!key) break;
        JORV_TRY_VOID(colon());
        JORV_TRY(T item, parse_any<T>());
        if constexpr (std::is_same_v<T, Node>) members.emplace_back(std::move(*key), std::move(item));
        else if constexpr (std::is_same_v<T, Value>) members.insert_or_assign(std::move(*key), std::move(item));
      }
      JORV_TRY_VOID(end_object());
      return made<T>(std::move(members));
    }
    default:
      break;
  }
  // Numbers become u64, i64 or double in T, matching the kind parse_number chose.
  if (*peek == '-' || is_digit(*peek)) {
    const bool positive = *peek != '-';
    if (!positive) ++pos_;
    JORV_TRY(const Number num, parse_number(positive));
    if constexpr (std::is_same_v<T, Skip>) {
      return Skip{};
    } else {
      switch (num.kind) {
        case Number::Kind::U64: return T(num.u);
        case Number::Kind::I64: return T(num.i);
        case Number::Kind::F64: break;
      }
      return T(num.f);
    }
  }
  return base::Err{peek_error("expected value")};
}

JsonResult<Value> Reader::read_value() { return parse_any<Value>(); }
JsonResult<Node> Reader::read_node() { return parse_any<Node>(); }

base::VoidResult<Error> Reader::skip_value() {
  JORV_TRY_VOID(parse_any<Skip>());
  return base::ok();
}

// Only whitespace may follow the value; any other byte fails with "trailing characters".
base::VoidResult<Error> Reader::finish() {
  if (peek_ws()) return base::Err{peek_error("trailing characters")};
  return base::ok();
}

// Consumes a scalar that has the wrong type so it can be described in the message. Arrays and
// objects are only named, not consumed, and a malformed token returns its own parse error instead.
Error Reader::invalid_type(std::string_view expected) {
  const auto peek = peek_ws();
  if (!peek) return peek_error("EOF while parsing a value");
  std::string found;
  switch (*peek) {
    case 'n': {
      ++pos_;
      if (auto r = parse_ident("ull"); !r.ok()) return std::move(r).error();
      found = "null";
      break;
    }
    case 't': {
      ++pos_;
      if (auto r = parse_ident("rue"); !r.ok()) return std::move(r).error();
      found = describe_bool(true);
      break;
    }
    case 'f': {
      ++pos_;
      if (auto r = parse_ident("alse"); !r.ok()) return std::move(r).error();
      found = describe_bool(false);
      break;
    }
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = parse_string(s); !r.ok()) return std::move(r).error();
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*peek == '-' || is_digit(*peek)) {
        const bool positive = *peek != '-';
        if (!positive) ++pos_;
        auto r = parse_number(positive);
        if (!r.ok()) return std::move(r).error();
        found = describe(r.value());
        break;
      }
      return peek_error("expected value");
  }
  // The message is re-wrapped so its position is the current offset, just past the consumed token.
  return error(json::invalid_type(found, expected).message());
}

JsonResult<std::string> Reader::read_string(std::string_view expected) {
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing a value")};
  if (*peek != '"') return base::Err{invalid_type(expected)};
  ++pos_;
  std::string s;
  JORV_TRY_VOID(parse_string(s));
  return s;
}

JsonResult<bool> Reader::read_bool(std::string_view expected) {
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing a value")};
  if (*peek == 't') {
    ++pos_;
    JORV_TRY_VOID(parse_ident("rue"));
    return true;
  }
  if (*peek == 'f') {
    ++pos_;
    JORV_TRY_VOID(parse_ident("alse"));
    return false;
  }
  return base::Err{invalid_type(expected)};
}

JsonResult<Number> Reader::read_number(std::string_view expected) {
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing a value")};
  if (*peek == '-') {
    ++pos_;
    return parse_number(false);
  }
  if (is_digit(*peek)) return parse_number(true);
  return base::Err{invalid_type(expected)};
}

// Returns false without consuming anything but whitespace when the next byte is not 'n'.
JsonResult<bool> Reader::read_null_if_present() {
  const auto peek = peek_ws();
  if (peek != 'n') return false;
  ++pos_;
  JORV_TRY_VOID(parse_ident("ull"));
  return true;
}

// Accepts a bare string "name" or an object {"name": null} and returns the index of the name in
// names.
JsonResult<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> names) {
  auto match = [&](const std::string& s) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i;
    }
    return base::Err{error(unknown_variant(s, names).message())};
  };
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing a value")};
  if (*peek == '"') {
    ++pos_;
    std::string s;
    JORV_TRY_VOID(parse_string(s));
    return match(s);
  }
  if (*peek != '{') return base::Err{peek_error("expected value")};
  JORV_TRY_VOID(enter_object());
  JORV_TRY(const std::string name, read_string("variant identifier"));
  JORV_TRY(const std::size_t index, match(name));
  JORV_TRY_VOID(colon());
  const auto value = peek_ws();
  if (value != 'n') return base::Err{invalid_type("unit variant")};
  ++pos_;
  JORV_TRY_VOID(parse_ident("ull"));
  // Gives back the depth enter_object took, since this path closes the brace itself rather than
  // calling end_object.
  ++depth_;
  const auto close = peek_ws();
  if (!close) return base::Err{error("EOF while parsing an object")};
  if (*close != '}') return base::Err{error("expected value")};
  ++pos_;
  return index;
}

// depth_ counts down. With depth_ at 2, the outer open leaves 1 and a nested open reaches 0 and
// fails, so a budget of N allows N - 1 levels.
base::VoidResult<Error> Reader::enter_array() {
  if (--depth_ == 0) return base::Err{peek_error("recursion limit exceeded")};
  ++pos_;
  return base::ok();
}

base::VoidResult<Error> Reader::enter_object() {
  if (--depth_ == 0) return base::Err{peek_error("recursion limit exceeded")};
  ++pos_;
  return base::ok();
}

// The first element needs no comma. Later ones need one, and a comma followed by ']' is rejected
// as a trailing comma.
JsonResult<bool> Reader::next_element(bool& first) {
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing a list")};
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peek != ',') return base::Err{peek_error("expected `,` or `]`")};
  ++pos_;
  const auto after = peek_ws();
  if (!after) return base::Err{peek_error("EOF while parsing a value")};
  if (*after == ']') return base::Err{peek_error("trailing comma")};
  return true;
}

// An empty optional means the closing brace was reached and is left for end_object; otherwise the
// key is parsed and colon() must follow.
JsonResult<std::optional<std::string>> Reader::next_key(bool& first) {
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing an object")};
  if (*peek == '}') return std::optional<std::string>();
  if (first) {
    first = false;
    if (*peek != '"') return base::Err{peek_error("key must be a string")};
  } else {
    if (*peek != ',') return base::Err{peek_error("expected `,` or `}`")};
    ++pos_;
    const auto after = peek_ws();
    if (!after) return base::Err{peek_error("EOF while parsing a value")};
    if (*after == '}') return base::Err{peek_error("trailing comma")};
    if (*after != '"') return base::Err{peek_error("key must be a string")};
  }
  ++pos_;
  std::string key;
  JORV_TRY_VOID(parse_string(key));
  return std::optional<std::string>(std::move(key));
}

base::VoidResult<Error> Reader::colon() {
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing an object")};
  if (*peek != ':') return base::Err{peek_error("expected `:`")};
  ++pos_;
  return base::ok();
}

// Restores the depth taken in enter_array before checking for ']'.
base::VoidResult<Error> Reader::end_array() {
  ++depth_;
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing a list")};
  if (*peek == ']') {
    ++pos_;
    return base::ok();
  }
  if (*peek == ',') {
    ++pos_;
    if (peek_ws() == ']') return base::Err{peek_error("trailing comma")};
    return base::Err{peek_error("trailing characters")};
  }
  return base::Err{peek_error("trailing characters")};
}

base::VoidResult<Error> Reader::end_object() {
  ++depth_;
  const auto peek = peek_ws();
  if (!peek) return base::Err{peek_error("EOF while parsing an object")};
  if (*peek == '}') {
    ++pos_;
    return base::ok();
  }
  if (*peek == ',') return base::Err{peek_error("trailing comma")};
  return base::Err{peek_error("trailing characters")};
}

// For an error without a position, a closing brace is stepped over first so the position falls
// after the object.
Error Reader::object_error(Error e) {
  if (e.has_position()) return e;
  if (peek_ws() == '}') ++pos_;
  return fix(std::move(e));
}

// Likewise steps over ']' or a comma plus whitespace before giving the error the current position.
Error Reader::array_error(Error e) {
  if (e.has_position()) return e;
  const auto peek = peek_ws();
  if (peek == ']') {
    ++pos_;
  } else if (peek == ',') {
    ++pos_;
    peek_ws();
  }
  return fix(std::move(e));
}

// ---- Whole texts --------------------------------------------------------------------------------------

JsonResult<Value> parse_json_value(std::string_view text) {
  Reader r(text);
  JORV_TRY(Value v, r.read_value());
  JORV_TRY_VOID(r.finish());
  return v;
}

// levels bounds how deep arrays and objects may nest before parsing fails.
JsonResult<Value> parse_json_value(std::string_view text, int levels) {
  Reader r(text, levels);
  JORV_TRY(Value v, r.read_value());
  JORV_TRY_VOID(r.finish());
  return v;
}

JsonResult<Node> parse_node(std::string_view text) {
  Reader r(text);
  JORV_TRY(Node v, r.read_node());
  JORV_TRY_VOID(r.finish());
  return v;
}

}  // namespace brenn::common::json

/*
 * Reads records and enumeration variants from one MessagePack frame through a Cursor, and turns
 * each failure into a MessagePackDecodeError whose display gives the text. read_record accepts
 * three forms: a map keyed by field names or indices, an array in field order, or a binary whose
 * bytes become integer fields. read_variant expects a one-entry map. Undeclared map fields are
 * stepped over with walk_values. A nesting budget is taken by enter and given back by leave around
 * each map or array record. A value of the wrong type is consumed by describe_value to build the
 * error text.
 */
#include "brenn/common/msgpack/decode.hpp"

#include <bit>
#include <charconv>
#include <cmath>

namespace brenn::common::msgpack {

std::string MessagePackDecodeError::display() const {
  switch (kind) {
    case Kind::MarkerRead: return "IO error while reading marker: " + detail;
    case Kind::DataRead: return "IO error while reading data: " + detail;
    case Kind::WrongMarker: return "wrong msgpack marker " + detail;
    case Kind::OutOfRange: return "numeric cast found out of range";
    case Kind::LengthMismatch: return "array had incorrect length, expected " + std::to_string(length);
    case Kind::Uncategorized: return "uncategorized error: " + detail;
    case Kind::Syntax: return detail;
    case Kind::Utf8: return "string found to be invalid utf8: " + detail;
    case Kind::DepthLimit: return "depth limit exceeded";
  }
  return detail;
}

std::string MessagePackEncodeError::display() const {
  switch (kind) {
    case Kind::InvalidValueWrite: return "invalid value write: " + detail;
    case Kind::UnknownLength: return "attempt to serialize struct, sequence or map with unknown length";
    case Kind::InvalidDataModel: return "serialize data model is invalid: " + detail;
    case Kind::DepthLimit: return "depth limit exceeded";
    case Kind::Syntax: return detail;
  }
  return detail;
}

// With fixed format and no precision, to_chars writes the shortest digits that round-trip and
// never an exponent. A result without a point gets ".0", so 2 becomes "2.0" and 1e20 becomes
// "100000000000000000000.0".
std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace {

using Error = MessagePackDecodeError;
using Kind = MessagePackDecodeError::Kind;

// These cover the stop errors: a missing marker, cut-off fixed-size data, a body shorter than its
// announced length, and the reserved marker 0xC1.
Error marker_eof() { return {Kind::MarkerRead, "failed to fill whole buffer"}; }
Error data_eof() { return {Kind::DataRead, "failed to fill whole buffer"}; }
Error body_eof() { return {Kind::DataRead, "unexpected end of file"}; }
Error reserved() { return {Kind::WrongMarker, "Reserved"}; }

Error invalid_type(const std::string& found, std::string_view expected) {
  return Error::syntax("invalid type: " + found + ", expected " + std::string(expected));
}
Error invalid_value(const std::string& found, std::string_view expected) {
  return Error::syntax("invalid value: " + found + ", expected " + std::string(expected));
}
// Negative values print through as_i64 and others from the raw bits, so 18446744073709551615
// prints unsigned rather than as -1.
std::string integer_text(const Integer& v) {
  return "integer `" + (v.negative ? std::to_string(v.as_i64()) : std::to_string(v.bits)) + "`";
}

bool is_map_marker(std::uint8_t m) { return family(m) == Family::Map; }
bool is_array_marker(std::uint8_t m) { return family(m) == Family::Array; }
bool is_str_marker(std::uint8_t m) { return family(m) == Family::Str; }
bool is_bin_marker(std::uint8_t m) { return family(m) == Family::Bin; }
bool is_uint_marker(std::uint8_t m) { return family(m) == Family::Uint; }
// Integer fields accept both signed and unsigned markers. Identifiers accept only unsigned ones.
bool is_int_marker(std::uint8_t m) { return is_uint_marker(m) || family(m) == Family::Int; }

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no variants" is handled by the caller.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

}  // namespace

// Gives the same error for a failed walk that the readers report for the same bytes. TooLong and
// Refused have no text of their own and end as the body error.
Error walk_stop_error(WalkStop stop, std::span<const std::uint8_t> bytes, const MeasureState& state) {
  switch (stop) {
    case WalkStop::MarkerEnd: return marker_eof();
    case WalkStop::DataEnd: return data_eof();
    case WalkStop::Reserved: return reserved();
    case WalkStop::TooDeep: return Error{Kind::DepthLimit, {}};
    case WalkStop::BodyEnd:
      // An extension value cut off before its type byte fails as a data read (the type byte is fixed-size
      // data); any other body as a body.
      if (state.marker < bytes.size() && family(bytes[state.marker]) == Family::Ext && state.pos == bytes.size())
        return data_eof();
      return body_eof();
    case WalkStop::TooLong:
    case WalkStop::Refused: break;
  }
  return body_eof();
}

// Emptiness is checked first because take_byte on an empty cursor throws base::Panic.
base::Result<std::uint8_t, Error> Decoder::take_marker() {
  if (cursor_.empty()) return base::Err{marker_eof()};
  return cursor_.take_byte();
}

base::Result<std::span<const std::uint8_t>, Error> Decoder::read_body(std::uint64_t length) {
  // The length is compared before the cast, so a 32-bit length longer than the frame fails as a
  // cut-off body and is never truncated.
  if (length > cursor_.remaining()) return base::Err{body_eof()};
  return cursor_.take(static_cast<std::size_t>(length));
}

base::Result<base::Unit, Error> Decoder::enter() {
  // Refuses when one unit or less is left. With the default budget of 1024, records can nest 1023
  // deep: the k-th enter needs 1024-(k-1) > 1. Each successful enter is paired with leave.
  if (budget_ <= 1) return base::Err{Error{Kind::DepthLimit, {}}};
  --budget_;
  return base::Unit{};
}

base::Result<std::uint64_t, Error> Decoder::read_count(std::uint8_t m) {
  const auto length = read_length(cursor_, m);
  // read_length gives no value when the length field itself is cut off.
  if (!length) return base::Err{data_eof()};
  return *length;
}

base::Result<std::span<const std::uint8_t>, Error> Decoder::read_bytes(std::uint8_t m) {
  const auto length = read_length(cursor_, m);
  if (!length) return base::Err{data_eof()};
  return read_body(*length);
}

// Reads an integer whose marker has already been taken.
static base::Result<Integer, Error> integer_after_marker(Cursor& c, std::uint8_t m) {
  auto v = read_integer_after(c, m);
  // Called for integer markers only: the one failure left is data cut off.
  if (!v.ok()) return base::Err{data_eof()};
  return v.value();
}

// Scalars, strings and booleans are consumed whole. For binary, arrays, maps and extension values
// only the marker is taken, because every caller returns the description as an error.
base::Result<std::string, Error> Decoder::describe_value() {
  JORV_TRY(const std::uint8_t m, take_marker());
  switch (family(m)) {
    case Family::Nil: return std::string("unit value");
    // 0xC2 and 0xC3 store the boolean in inline_length.
    case Family::Bool: return std::string(marker(m).inline_length != 0 ? "boolean `true`" : "boolean `false`");
    case Family::Reserved: return base::Err{reserved()};
    case Family::Uint:
    case Family::Int: {
      JORV_TRY(auto v, integer_after_marker(cursor_, m));
      return integer_text(v);
    }
    case Family::Float32:
    case Family::Float64: {
      const auto raw = read_number(cursor_, m);
      if (!raw) return base::Err{data_eof()};
      // Float32 bits are narrowed to 32 before bit_cast and then widened, so 1.5f prints as 1.5.
      const double value = family(m) == Family::Float32 ? std::bit_cast<float>(static_cast<std::uint32_t>(*raw))
                                                        : std::bit_cast<double>(*raw);
      return "floating point `" + describe_float(value) + "`";
    }
    case Family::Str: {
      JORV_TRY(auto body, read_bytes(m));
      // A str body that isn't valid UTF-8 is described the same way as binary.
      if (!base::is_utf8(body)) return std::string("byte array");
      return "string " + debug_quoted(as_text(body));
    }
    case Family::Bin: return std::string("byte array");
    case Family::Array: return std::string("sequence");
    case Family::Map: return std::string("map");
    case Family::Ext: break;
  }
  // Only extension values reach this point, and their bodies are not read.
  return std::string("newtype struct");  // extension values
}

base::Result<base::Unit, Error> Decoder::skip_value() {
  // Every container (and extension value) inside takes one unit of the budget while it is walked.
  MeasureState state;
  // One unit less than the remaining budget becomes the walk's depth, and contents must lie within
  // the bytes. For example, inside a record map with 1023 units left, a skipped value may nest
  // 1022 containers. On success the cursor moves past the whole value; on failure it stays put.
  const WalkLimits limits{.contents_within = true, .depth = budget_ > 1 ? budget_ - 1u : 0u};
  auto end = walk_values(cursor_.rest(), state, limits);
  if (end.ok()) {
    cursor_.take(end.value());
    return base::Unit{};
  }
  return base::Err{walk_stop_error(end.error(), cursor_.rest(), state)};
}

// A variant or field identifier: a name (string or binary) or an index (unsigned integer).
struct Decoder::Identifier {
  // by_name selects which of name and index holds the identifier; name points into the frame.
  bool by_name = false;
  std::span<const std::uint8_t> name;
  Integer index;
};

base::Result<Decoder::Identifier, Error> Decoder::read_identifier(std::string_view expected) {
  if (cursor_.empty()) return base::Err{marker_eof()};
  // The marker is only peeked, so a wrong-typed identifier is left for describe_value to consume
  // and name. A negative integer counts as a wrong type.
  const std::uint8_t m = cursor_.peek();
  if (is_str_marker(m) || is_bin_marker(m)) {
    cursor_.take_byte();
    JORV_TRY(auto name, read_bytes(m));
    return Identifier{true, name, {}};
  }
  if (is_uint_marker(m)) {
    cursor_.take_byte();
    JORV_TRY(auto index, integer_after_marker(cursor_, m));
    return Identifier{false, {}, index};
  }
  JORV_TRY(auto found, describe_value());
  return base::Err{invalid_type(found, expected)};
}

// Names match byte for byte. An index must be below the variant count: index 3 with three variants
// gives "invalid value: integer `3`, expected variant index 0 <= i < 3".
base::Result<std::size_t, Error> Decoder::read_variant_identifier(const EnumSpec& spec) {
  JORV_TRY(const auto id, read_identifier("variant identifier"));
  const std::size_t count = spec.variants.size();
  if (id.by_name) {
    const auto name = as_text(id.name);
    for (std::size_t i = 0; i < count; ++i)
      if (spec.variants[i] == name) return i;
    if (count == 0)
      return base::Err{Error::syntax("unknown variant `" + base::utf8_lossy(id.name) + "`, there are no variants")};
    // expected_names lists the variants, for example "unknown variant `x`, expected `a` or `b`".
    return base::Err{Error::syntax("unknown variant `" + base::utf8_lossy(id.name) + "`, expected " +
                                   expected_names(spec.variants))};
  }
  if (id.index.bits >= count)
    return base::Err{invalid_value(integer_text(id.index), "variant index 0 <= i < " + std::to_string(count))};
  return static_cast<std::size_t>(id.index.bits);
}

// Only the map form carries a variant. The map's value after the identifier is left at the cursor
// for the caller.
base::Result<std::size_t, Error> Decoder::read_variant(const EnumSpec& spec) {
  if (cursor_.empty()) return base::Err{marker_eof()};
  const std::uint8_t m = cursor_.peek();
  if (is_map_marker(m)) {
    cursor_.take_byte();
    JORV_TRY(const std::uint64_t n, read_count(m));
    // An empty map fails here as well as a map of two or more entries. The count is cast to 32
    // bits for the message.
    if (n != 1) return base::Err{Error{Kind::LengthMismatch, {}, static_cast<std::uint32_t>(n)}};
    return read_variant_identifier(spec);
  }
  // A bare value is still read as an identifier, so a bad one reports its own error; a good one
  // fails anyway, because a unit variant is not accepted here.
  JORV_TRY(auto index, read_variant_identifier(spec));
  (void)index;
  return base::Err{invalid_type("unit variant", spec.unit_expected)};
}

base::Result<std::size_t, Error> Decoder::read_field_identifier(const RecordSpec& spec) {
  JORV_TRY(const auto id, read_identifier("field identifier"));
  const std::size_t count = spec.fields.size();
  // Unknown names and out-of-range indices both yield count, so read_record skips their values
  // instead of failing.
  if (!id.by_name) return id.index.bits < count ? static_cast<std::size_t>(id.index.bits) : count;
  const auto name = as_text(id.name);
  for (std::size_t i = 0; i < count; ++i)
    if (spec.fields[i].name == name) return i;
  return count;
}

base::Result<FieldValue, Error> Decoder::read_field_value(const FieldSpec& field) {
  if (cursor_.empty()) return base::Err{marker_eof()};
  const std::uint8_t m = cursor_.peek();
  FieldValue out;
  switch (field.kind) {
    case FieldKind::U64:
    case FieldKind::I32: {
      // A wrong type is consumed by describe_value, which also takes the marker that was only
      // peeked.
      if (!is_int_marker(m)) {
        JORV_TRY(auto found, describe_value());
        return base::Err{invalid_type(found, field.expected)};
      }
      cursor_.take_byte();
      JORV_TRY(auto v, integer_after_marker(cursor_, m));
      if (field.kind == FieldKind::U64) {
        if (v.negative) return base::Err{invalid_value(integer_text(v), field.expected)};
        out.u64 = v.bits;
      } else {
        // The bounds come from the value's sign: -2147483649 and 2147483648 both fail as invalid
        // values.
        const bool fits = v.negative ? v.as_i64() >= -2147483648LL : v.bits <= 2147483647u;
        if (!fits) return base::Err{invalid_value(integer_text(v), field.expected)};
        out.i32 = static_cast<std::int32_t>(v.as_i64());
      }
      return out;
    }
    case FieldKind::String: {
      if (!is_str_marker(m) && !is_bin_marker(m)) {
        JORV_TRY(auto found, describe_value());
        return base::Err{invalid_type(found, field.expected)};
      }
      cursor_.take_byte();
      JORV_TRY(auto body, read_bytes(m));
      if (auto bad = base::check_utf8(body)) {
        // Bad UTF-8 inside a str is a Utf8 error carrying the checker's text. Inside a binary it
        // is refused as "byte array" against the field's expectation.
        if (is_str_marker(m)) return base::Err{Error{Kind::Utf8, bad->display()}};
        return base::Err{invalid_value("byte array", field.expected)};
      }
      out.text.assign(as_text(body));
      return out;
    }
  }
  return out;
}

base::Result<std::vector<FieldValue>, Error> Decoder::read_record(const RecordSpec& spec) {
  if (cursor_.empty()) return base::Err{marker_eof()};
  const std::uint8_t m = cursor_.peek();
  const std::size_t nfields = spec.fields.size();
  std::vector<FieldValue> values(nfields);

  // In the map form, entries may come in any order, each declared field may appear at most once,
  // and every declared field is required.
  if (is_map_marker(m)) {
    cursor_.take_byte();
    JORV_TRY(const std::uint64_t n, read_count(m));
    // The budget unit is taken after the count is read and is returned by leave only when the
    // whole map succeeds.
    JORV_TRY(auto entered, enter());
    (void)entered;
    std::vector<bool> seen(nfields, false);
    for (std::uint64_t i = 0; i < n; ++i) {
      JORV_TRY(const std::size_t index, read_field_identifier(spec));
      if (index >= nfields) {
        JORV_TRY(auto skipped, skip_value());
        (void)skipped;
        continue;
      }
      if (seen[index])
        return base::Err{Error::syntax("duplicate field `" + std::string(spec.fields[index].name) + "`")};
      JORV_TRY(values[index], read_field_value(spec.fields[index]));
      // A field is marked seen only after its value has been read successfully.
      seen[index] = true;
    }
    // Fields are checked in declaration order, so the first missing one is the field named.
    for (std::size_t i = 0; i < nfields; ++i)
      if (!seen[i]) return base::Err{Error::syntax("missing field `" + std::string(spec.fields[i].name) + "`")};
    leave();
    return values;
  }

  // In the array form, fields come in order. A shorter array fails with the array description. A
  // longer one fails only after every field has been read: three fields in an array of four gives
  // "array had incorrect length, expected 3".
  if (is_array_marker(m)) {
    cursor_.take_byte();
    JORV_TRY(const std::uint64_t n, read_count(m));
    JORV_TRY(auto entered, enter());
    (void)entered;
    for (std::size_t i = 0; i < nfields; ++i) {
      if (i >= n)
        return base::Err{
            Error::syntax("invalid length " + std::to_string(n) + ", expected " + std::string(spec.array_description))};
      JORV_TRY(values[i], read_field_value(spec.fields[i]));
    }
    if (n > nfields) return base::Err{Error{Kind::LengthMismatch, {}, static_cast<std::uint32_t>(nfields)}};
    leave();
    return values;
  }

  // In the binary form, each byte becomes one integer field. No budget unit is taken, and bytes
  // beyond the last field are ignored.
  if (is_bin_marker(m)) {
    cursor_.take_byte();
    JORV_TRY(auto body, read_bytes(m));
    for (std::size_t i = 0; i < nfields; ++i) {
      if (i >= body.size())
        return base::Err{Error::syntax("invalid length " + std::to_string(body.size()) + ", expected " +
                                       std::string(spec.array_description))};
      const FieldSpec& f = spec.fields[i];
      const std::string found = "integer `" + std::to_string(body[i]) + "`";
      // A string field, or a field with refuses_byte_as text, refuses the byte, for example
      // "invalid type: integer `7`, expected ...", using refuses_byte_as when it is set.
      if (!f.refuses_byte_as.empty() || f.kind == FieldKind::String)
        return base::Err{invalid_type(found, f.refuses_byte_as.empty() ? f.expected : f.refuses_byte_as)};
      if (f.kind == FieldKind::U64) values[i].u64 = body[i];
      else values[i].i32 = body[i];
    }
    return values;
  }

  // Any other value is consumed and described against the record's description, for example
  // "invalid type: boolean `true`, expected struct HelloSocket".
  JORV_TRY(auto found, describe_value());
  return base::Err{invalid_type(found, spec.description)};
}

}  // namespace brenn::common::msgpack

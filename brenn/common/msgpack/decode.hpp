// Reading records from MessagePack frames with the conventions of the stream records: records as maps
// (field names or indices as keys, undeclared fields skipped) or arrays, enumerations as one-entry maps
// (variant names or indices), a nesting budget, and the error texts the server-facing code reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/debug_quote.hpp"
#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/write.hpp"

namespace brenn::common::msgpack {

// What a record reader reports.
struct MessagePackDecodeError {
  enum class Kind : std::uint8_t {
    MarkerRead,      // "IO error while reading marker: {}"
    DataRead,        // "IO error while reading data: {}"
    WrongMarker,     // "wrong msgpack marker {}"
    OutOfRange,      // "numeric cast found out of range"
    LengthMismatch,  // "array had incorrect length, expected {}"
    Uncategorized,   // "uncategorized error: {}"
    Syntax,          // a record rule's own text
    Utf8,            // "string found to be invalid utf8: {}"
    DepthLimit,      // "depth limit exceeded"
  };
  Kind kind;
  std::string detail;       // the I/O text, the marker name, the free text or the UTF-8 error text
  std::uint32_t length = 0;  // for LengthMismatch

  static MessagePackDecodeError syntax(std::string text) { return {Kind::Syntax, std::move(text)}; }
  std::string display() const;
  friend bool operator==(const MessagePackDecodeError&, const MessagePackDecodeError&) = default;
};

// The error a decoder reports for a walk over `bytes` (walk_values) that stopped as `stop`, `state` where it
// stopped: the one reading of the walk's stops for the record reader and the value reader.
MessagePackDecodeError walk_stop_error(WalkStop stop, std::span<const std::uint8_t> bytes, const MeasureState& state);

// What a record writer reports.
struct MessagePackEncodeError {
  enum class Kind : std::uint8_t { InvalidValueWrite, UnknownLength, InvalidDataModel, DepthLimit, Syntax };
  Kind kind;
  std::string detail;
  std::string display() const;
};

// The description of an unexpected value in "invalid type: {}, expected {}" messages.
std::string describe_float(double value);           // "1.5", "1.0", "inf", "NaN" (no exponent)

// A record field the generic reader knows how to read.
enum class FieldKind : std::uint8_t { U64, I32, String };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  // Expectation text for a byte offered from the binary form; empty when such a byte is accepted.
  std::string_view refuses_byte_as;
  // Expectation text in "invalid type" messages of this field's value ("u64", "i32", "a string").
  std::string_view expected;
};

struct RecordSpec {
  std::string_view description;        // "struct HelloSocket"
  std::string_view array_description;  // "struct HelloSocket with 3 elements"
  std::span<const FieldSpec> fields;
};

struct FieldValue {
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::string text;
};

struct EnumSpec {
  std::span<const std::string_view> variants;
  std::string_view unit_expected;  // "struct variant" or "newtype variant"
};

// One record read over the bytes of one frame. Bytes after the value are not examined.
class Decoder {
 public:
  using Error = MessagePackDecodeError;
  explicit Decoder(std::span<const std::uint8_t> frame, std::uint16_t budget = 1024)
      : cursor_(frame), budget_(budget) {}

  // Reads the one-entry map header and the variant identifier; returns the variant index. A bare value
  // in place of the map fails with the unit-variant error.
  base::Result<std::size_t, Error> read_variant(const EnumSpec& spec);

  // Reads a record's content (map, array or binary form) into one value per field.
  base::Result<std::vector<FieldValue>, Error> read_record(const RecordSpec& spec);

 private:
  struct Identifier;
  base::Result<Identifier, Error> read_identifier(std::string_view expected);
  base::Result<std::size_t, Error> read_variant_identifier(const EnumSpec& spec);
  // Returns the field index, or fields.size() for an undeclared field.
  base::Result<std::size_t, Error> read_field_identifier(const RecordSpec& spec);
  base::Result<FieldValue, Error> read_field_value(const FieldSpec& field);
  base::Result<base::Unit, Error> skip_value();
  base::Result<base::Unit, Error> enter();
  void leave() { ++budget_; }
  // Consumes the value at the cursor and describes it for an "invalid type" message.
  base::Result<std::string, Error> describe_value();
  base::Result<std::span<const std::uint8_t>, Error> read_body(std::uint64_t length);
  // The length and contents of a string or binary value whose marker `m` has been taken.
  base::Result<std::span<const std::uint8_t>, Error> read_bytes(std::uint8_t m);
  // The length or count a marker `m`, already taken, announces (a map's count of entries).
  base::Result<std::uint64_t, Error> read_count(std::uint8_t m);
  base::Result<std::uint8_t, Error> take_marker();

  Cursor cursor_;
  std::uint16_t budget_;
};

}  // namespace brenn::common::msgpack

// MessagePack reading primitives over a byte cursor: integers of every form checked against their target
// range, container and binary headers, and the measuring of one complete value without decoding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "base/result.hpp"
#include "brenn/common/msgpack/error.hpp"
#include "brenn/common/msgpack/marker.hpp"

namespace brenn::common::msgpack {

// A read position over borrowed bytes.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const std::uint8_t> bytes) : data_(bytes.data()), left_(bytes.size()) {}

  std::size_t remaining() const { return left_; }
  bool empty() const { return left_ == 0; }
  const std::uint8_t* data() const { return data_; }
  std::span<const std::uint8_t> rest() const { return {data_, left_}; }

  // Consumes n bytes. The caller checks remaining() first; a caller that did not is refused (base::Panic)
  // rather than handed bytes past the end.
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > left_) past_end(n);
    std::span<const std::uint8_t> out{data_, n};
    data_ += n;
    left_ -= n;
    return out;
  }
  std::uint8_t take_byte() {
    if (left_ == 0) past_end(1);
    const std::uint8_t b = *data_;
    ++data_;
    --left_;
    return b;
  }
  std::uint8_t peek() const {
    if (left_ == 0) past_end(1);
    return *data_;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t left_ = 0;

  [[noreturn]] void past_end(std::size_t n) const {
    base::panic("MessagePack cursor: " + std::to_string(n) + " bytes taken with " + std::to_string(left_) + " left");
  }
};

// The length or count the marker `m`, already taken, announces: its fix part or its length field. Empty when
// the field is cut off by the end.
inline std::optional<std::uint64_t> read_length(Cursor& c, std::uint8_t m) {
  const Marker& k = marker(m);
  if (k.width == 0) return k.inline_length;
  if (c.remaining() < k.width) return std::nullopt;
  return big_endian(c.take(k.width).data(), k.width);
}

// The 64 bits of the number (integer or float) whose marker `m` has been taken: a fixint's own value, or its
// bytes big-endian with a signed integer sign-extended. Empty when the bytes are cut off by the end.
inline std::optional<std::uint64_t> read_number(Cursor& c, std::uint8_t m, const Marker& k) {
  if (k.fixed == 0) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): a negative fixint's sign extension is the point
    if (k.family == Family::Int) return static_cast<std::uint64_t>(std::int64_t{static_cast<std::int8_t>(m)});
    return m;
  }
  if (c.remaining() < k.fixed) return std::nullopt;
  const std::uint64_t raw = big_endian(c.take(k.fixed).data(), k.fixed);
  if (k.family != Family::Int) return raw;
  // Sign-extends the n-byte two's complement value (right shifts of negative values are arithmetic).
  const unsigned shift = 64 - 8 * static_cast<unsigned>(k.fixed);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(raw << shift) >> shift);
}
inline std::optional<std::uint64_t> read_number(Cursor& c, std::uint8_t m) { return read_number(c, m, marker(m)); }

// An integer as read from any MessagePack integer form.
struct Integer {
  bool negative = false;   // true only for a negative value
  std::uint64_t bits = 0;  // the value itself when not negative, its two's complement when negative
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
};

// Reads a positive/negative fixint, uint 8..64 or int 8..64. No byte: marker read; another marker: type
// mismatch (the marker is consumed); missing data bytes: data read.
base::Result<Integer, ReadError> read_integer(Cursor& cursor);
// The same once the marker `m` has been taken.
base::Result<Integer, ReadError> read_integer_after(Cursor& cursor, std::uint8_t m);
base::Result<std::uint64_t, ReadError> read_u64(Cursor& cursor);
base::Result<std::uint32_t, ReadError> read_u32(Cursor& cursor);
base::Result<std::uint8_t, ReadError> read_u8(Cursor& cursor);
base::Result<std::int32_t, ReadError> read_i32(Cursor& cursor);

// Headers: fixarray/array 16/array 32, fixmap/map 16/map 32, bin 8/16/32; 0xC2/0xC3.
base::Result<std::uint32_t, ReadError> read_array_header(Cursor& cursor);
base::Result<std::uint32_t, ReadError> read_map_header(Cursor& cursor);
base::Result<std::uint32_t, ReadError> read_bin_header(Cursor& cursor);
base::Result<bool, ReadError> read_bool(Cursor& cursor);

// Measures one MessagePack value beginning at `start` and returns the offset just past it. Markers and
// length/count fields must lie within the bytes; the contents a value skips over are not checked against
// the end, so the returned offset may lie beyond bytes.size(). Iterative: nesting costs no stack.
base::Result<std::size_t, ReadError> skip_msgpack_value(std::span<const std::uint8_t> bytes, std::size_t start);

// Where a walk stopped: the next marker's offset and the number of values still to walk (the values left
// in every open container, together). A walk that ran out of bytes (marker read or data read with an
// unexpected end) can be resumed over the same bytes with more appended, with the same result as walking
// again from the start.
struct MeasureState {
  std::size_t pos = 0;
  std::uint64_t pending = 1;
  // With a depth limit or a visitor of keys only: per open container, innermost last, the `pending` at
  // which it is done, and whether it is a map.
  std::vector<std::uint64_t> open = {};
  std::vector<bool> maps = {};
  // The offset of the last marker the walk took: after a stop, the marker of the value it stopped in.
  std::size_t marker = 0;
};
base::Result<std::size_t, ReadError> resume_skip(std::span<const std::uint8_t> bytes, MeasureState& state);

// The one walk over MessagePack values behind resume_skip and the record reader's skipping of undeclared
// fields: it steps over `state.pending` values without decoding them and returns the offset past the
// last. Each caller turns a stop into its own error.
enum class WalkStop : std::uint8_t {
  MarkerEnd,  // no byte left where a marker belongs
  DataEnd,    // a length field, or with `contents_within` a number's bytes, cut off by the end
  BodyEnd,    // with `contents_within`: a string's, binary's or extension's contents run past the end
  Reserved,   // the marker 0xC1, which no value uses
  TooLong,    // lengths or counts beyond what an offset or the value count can hold
  TooDeep,    // containers or an extension value nested deeper than `depth`
  Refused,    // the visitor of keys refused one
};
// What a visitor of map keys makes of the key whose marker lies at an offset: the walk steps over it as
// over any value, or goes on at the offset past it (the visitor has read it), or stops.
struct KeyVisit {
  enum class Then : std::uint8_t { Walk, SkipTo, Refuse };
  Then then = Then::Walk;
  std::size_t end = 0;  // with SkipTo: the offset past the key
};
using KeyVisitor = std::function<KeyVisit(std::size_t key_offset)>;
struct WalkLimits {
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
  bool contents_within = false;    // every value's contents must lie within the bytes
  std::size_t depth = kUnlimited;  // how many containers may be open at once (an extension value counts as
                                   // one while it is read); kUnlimited keeps no per-container record
  std::size_t levels = kUnlimited;  // the levels any value may lie at, the top-level value at level 1 (the
                                    // rule of read_msgpack_value); kUnlimited keeps no per-container record
  const KeyVisitor* on_key = nullptr;  // shown every map key the walk reaches, before its marker is taken
};
// A stop at a cut-off length field leaves `state` at that value's marker, so the walk can resume there.
base::Result<std::size_t, WalkStop> walk_values(std::span<const std::uint8_t> bytes, MeasureState& state,
                                                const WalkLimits& limits = {});

}  // namespace brenn::common::msgpack

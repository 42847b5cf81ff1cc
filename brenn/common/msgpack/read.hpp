// MessagePack reading primitives over a byte cursor: integers of every form checked against their target
// range, container and binary headers, and the measuring of one complete value without decoding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "brenn/common/msgpack/error.hpp"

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

  // Consumes n bytes; the caller has checked remaining().
  std::span<const std::uint8_t> take(std::size_t n) {
    std::span<const std::uint8_t> out{data_, n};
    data_ += n;
    left_ -= n;
    return out;
  }
  std::uint8_t take_byte() {
    const std::uint8_t b = *data_;
    ++data_;
    --left_;
    return b;
  }
  std::uint8_t peek() const { return *data_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t left_ = 0;
};

// An integer as read from any MessagePack integer form.
struct Integer {
  bool negative = false;   // true only for a negative value
  std::uint64_t bits = 0;  // the value itself when not negative, its two's complement when negative
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
};

// Reads a positive/negative fixint, uint 8..64 or int 8..64. No byte: marker read; another marker: type
// mismatch (the marker is consumed); missing data bytes: data read.
Result<Integer, ReadError> read_integer(Cursor& cursor);
// The same once the marker `m` has been taken.
Result<Integer, ReadError> read_integer_after(Cursor& cursor, std::uint8_t m);
Result<std::uint64_t, ReadError> read_u64(Cursor& cursor);
Result<std::uint32_t, ReadError> read_u32(Cursor& cursor);
Result<std::uint8_t, ReadError> read_u8(Cursor& cursor);
Result<std::int32_t, ReadError> read_i32(Cursor& cursor);

// Headers: fixarray/array 16/array 32, fixmap/map 16/map 32, bin 8/16/32; 0xC2/0xC3.
Result<std::uint32_t, ReadError> read_array_header(Cursor& cursor);
Result<std::uint32_t, ReadError> read_map_header(Cursor& cursor);
Result<std::uint32_t, ReadError> read_bin_header(Cursor& cursor);
Result<bool, ReadError> read_bool(Cursor& cursor);

// Measures one MessagePack value beginning at `start` and returns the offset just past it. Markers and
// length/count fields must lie within the bytes; the contents a value skips over are not checked against
// the end, so the returned offset may lie beyond bytes.size(). Iterative: nesting costs no stack.
Result<std::size_t, ReadError> skip_msgpack_value(std::span<const std::uint8_t> bytes, std::size_t start);

// Where a walk stopped: the next marker's offset and the number of values still to walk. A walk that ran
// out of bytes (marker read or data read with an unexpected end) can be resumed over the same bytes with
// more appended, with the same result as walking again from the start.
struct MeasureState {
  std::size_t pos = 0;
  std::uint64_t pending = 1;
};
Result<std::size_t, ReadError> resume_skip(std::span<const std::uint8_t> bytes, MeasureState& state);

}  // namespace brenn::common::msgpack

// The MessagePack elements of the sealed-record layouts: counters, bin, array and map headers, and passing
// over whole values. The reader keeps a position over a byte span and reads with brenn's MessagePack
// primitives (brenn/common/msgpack/read.hpp); it never reads past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "brenn/common/msgpack/read.hpp"

namespace mirk::crypto::framing {

namespace msgpack = brenn::common::msgpack;

// A bounded writer into a caller-provided output area.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> area) : area_(area) {}

  bool put(std::uint8_t byte);
  bool put(std::span<const std::uint8_t> bytes);
  // Shortest MessagePack unsigned integer.
  bool put_uint(std::uint32_t value);
  // Shortest of bin8 / bin16 / bin32.
  bool put_bin_header(std::uint32_t length);
  bool put_uint32(std::uint32_t value);  // always CE + 4 bytes

  std::size_t size() const { return len_; }
  std::size_t remaining() const { return area_.size() - len_; }
  std::uint8_t* data() { return area_.data(); }
  std::span<std::uint8_t> area() const { return area_; }
  bool skip(std::size_t n);  // reserve n bytes (filled in by the caller)

 private:
  std::span<std::uint8_t> area_;
  std::size_t len_ = 0;
};

// A cursor over input bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return pos_ <= bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool at_end() const { return remaining() == 0; }
  std::optional<std::uint8_t> peek() const;

  // Any integer form (positive fixint, uint8..64, int8..64) with a value in 0..0xFFFFFFFF.
  std::optional<std::uint32_t> read_u32();
  // Any integer form with a non-negative value.
  std::optional<std::uint64_t> read_non_negative();
  // Any integer form within the signed 64-bit range.
  bool read_i64_range();
  // bin8 / bin16 / bin32 header: the length (the bytes themselves are not checked).
  std::optional<std::uint32_t> read_bin_header();
  // fixarray / array16 / array32 header: the count.
  std::optional<std::uint32_t> read_array_header();
  // fixmap / map16 / map32 header: the count.
  std::optional<std::uint32_t> read_map_header();
  // Passes over `count` complete MessagePack values; false when one is cut off or malformed (0xC1).
  bool skip_values(std::uint64_t count);
  bool skip(std::size_t n);

 private:
  template <class Read>
  auto attempt(Read read) -> decltype(read(std::declval<brenn::common::msgpack::Cursor&>()));

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
};

}  // namespace mirk::crypto::framing

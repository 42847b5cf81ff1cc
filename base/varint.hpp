// The QUIC variable-length integer: the two high bits of the first byte say how many bytes it takes (1, 2, 4
// or 8), the remaining bits hold the value big-endian. Every reader and writer of it takes its lengths here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::varint {

inline constexpr std::uint64_t kMax = (std::uint64_t{1} << 62) - 1;

// The whole encoded length a first byte announces.
constexpr std::size_t length_of(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

// The value bits the first byte holds.
constexpr std::uint64_t first_bits(std::uint8_t first) { return first & 0x3Fu; }

// The shortest encoded length of a value (at most kMax).
constexpr std::size_t size_of(std::uint64_t value) {
  if (value < (std::uint64_t{1} << 6)) return 1;
  if (value < (std::uint64_t{1} << 14)) return 2;
  if (value < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

// The length bits of a first byte for an encoded length of 1, 2, 4 or 8.
constexpr std::uint8_t length_bits(std::size_t size) {
  return size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xC0;
}

}  // namespace base::varint

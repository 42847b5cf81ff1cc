/*
 * Turns float coordinates into fixed point with four fraction bits by taking apart their IEEE-754
 * bits, and builds a Position from three such conversions. Also measures squared distance between
 * positions with saturating arithmetic. Packs a peer id, a port and an inbound flag into one
 * interleaved 53-bit SocketAddress and unpacks them with the matching masks.
 */
#include "brenn/common/position.hpp"

#include <bit>
#include <limits>

namespace brenn::common {

std::string_view display(PositionError error) {
  switch (error) {
    case PositionError::NaN: return "NaN";
    case PositionError::Infinite: return "infinite";
    // OutOfRange breaks out and uses the text after the switch.
    case PositionError::OutOfRange: break;
  }
  return "outside the range a datagram carries, [-134217728, 134217728)";
}

base::Result<std::int32_t, PositionError> to_fixed_point(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  std::uint32_t significand = bits & 0x7FFFFFu;
  // Tested before the range check, because every comparison with NaN is false and NaN would
  // otherwise pass the range test.
  if (exponent == 0xFFu) return base::Err{significand != 0 ? PositionError::NaN : PositionError::Infinite};
  // The lower bound is inclusive and the upper one is not: -2^27 is accepted, 2^27 is refused.
  if (value < kMinCoordinate || value >= kCoordinateLimit) return base::Err{PositionError::OutOfRange};

  // value = significand * 2^(e - 150); times 16 makes that 2^(e - 146).
  int shift;
  if (exponent == 0) {
    shift = 1 - 146;  // subnormal: no implicit bit, smallest exponent
  } else {
    significand |= 0x800000u;
    // Example: 1.5f has exponent 127 and significand 0xC00000 (12582912) with the implicit bit, so
    // shift is -19. 12582912 >> 19 is 24, with no remainder, which is 1.5 * 16.
    shift = static_cast<int>(exponent) - 146;
  }

  std::uint32_t magnitude;  // the rounded integer: below 2^31, or 2^31 exactly for -2^27
  if (shift >= 0) {
    magnitude = static_cast<std::uint32_t>(std::uint64_t{significand} << shift);  // shift <= 7 in range
  } else {
    const int right = -shift;
    if (right > 25) {
      magnitude = 0;  // below 1/4 of a step
    } else {
      const std::uint64_t whole = std::uint64_t{significand} >> right;
      const std::uint64_t rest = std::uint64_t{significand} & ((std::uint64_t{1} << right) - 1);
      const std::uint64_t half = std::uint64_t{1} << (right - 1);
      std::uint64_t rounded = whole;
      // Half to even: 1.5 in the scaled unit becomes 2, and 2.5 also becomes 2.
      if (rest > half || (rest == half && (whole & 1u) != 0)) rounded += 1;
      magnitude = static_cast<std::uint32_t>(rounded);
    }
  }
  const std::uint32_t wrapped = negative ? (0u - magnitude) : magnitude;
  return static_cast<std::int32_t>(wrapped);  // 2^31 becomes -2^31: modular conversion, defined since C++20
}

base::Result<Position, PositionError> Position::create(float x, float y, float z, std::uint8_t channel) {
  JORV_TRY(auto fx, to_fixed_point(x));
  JORV_TRY(auto fy, to_fixed_point(y));
  JORV_TRY(auto fz, to_fixed_point(z));
  return Position{fx, fy, fz, channel};
}

namespace {

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  // The difference is exact in 64 bits and then clamped to 32, so 2^31-1 minus -2^31 becomes
  // 2^31-1.
  const std::int64_t d = std::int64_t{a} - std::int64_t{b};
  if (d > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (d < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Both operands are squares, so never negative.
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

std::int32_t squared_distance(const Position& a, const Position& b) {
  const std::int64_t dx = saturating_sub(a.x, b.x);
  const std::int64_t dy = saturating_sub(a.y, b.y);
  const std::int64_t dz = saturating_sub(a.z, b.z);
  // Each square is at most 2^62, so it fits a signed 64-bit value exactly.
  const std::int64_t sum = saturating_add(saturating_add(dx * dx, dy * dy), dz * dz);
  // The squares are in units of 1/256. Shifting by 4 brings them to units of 1/16, so axes one
  // unit apart (dx = 16) give 256 >> 4 = 16.
  const std::int64_t scaled = sum >> 4;
  return scaled > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                            : static_cast<std::int32_t>(scaled);
}

std::optional<SocketAddress> SocketAddress::create(std::uint32_t peer_id, std::uint32_t port, bool inbound) {
  if (port >= kPortLimit) return std::nullopt;
  const std::uint64_t p = peer_id;
  const std::uint64_t q = port;
  std::uint64_t a = inbound ? 1u : 0u;
  // Bit 0 holds the flag. Peer bits 0-3 go to 1-4, port bits 0-2 to 5-7, peer bits 4-7 to 8-11,
  // port bits 3-14 to 12-23, peer bits 8-15 to 24-31, port bits 15-19 to 32-36, and peer bits
  // 16-31 to 37-52.
  a |= (p & 0x0Fu) << 1;
  a |= (q & 0x7u) << 5;
  a |= (p & 0xF0u) << 4;
  a |= (q & 0x7FF8u) << 9;
  a |= (p & 0xFF00u) << 16;
  a |= (q & 0xF8000u) << 17;
  a |= (p & 0xFFFF0000u) << 21;
  return SocketAddress{a};
}

std::uint32_t SocketAddress::peer_id() const {
  const std::uint64_t a = value;
  // Reverses each peer-id shift from create and masks the pieces back into place.
  return static_cast<std::uint32_t>(((a >> 21) & 0xFFFF0000u) | ((a >> 16) & 0xFF00u) | ((a >> 4) & 0xF0u) |
                                    ((a >> 1) & 0x0Fu));
}

std::uint32_t SocketAddress::port() const {
  const std::uint64_t a = value;
  // Reverses each port shift from create; the flag and peer bits are masked out.
  return static_cast<std::uint32_t>(((a >> 17) & 0xF8000u) | ((a >> 9) & 0x7FF8u) | ((a >> 5) & 0x7u));
}

SocketAddress SocketAddress::with_inbound(bool inbound) const {
  // Keeps bits 0..52, the bits create can set.
  constexpr std::uint64_t kUsed = (std::uint64_t{1} << 53) - 1;
  return SocketAddress{(value & kUsed & ~std::uint64_t{1}) | (inbound ? 1u : 0u)};
}

}  // namespace brenn::common

// Positions in fixed point and socket addresses: small values that travel in datagram headers, the room
// hello and the socket hello.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace brenn::common {

// Why a float coordinate could not become a fixed-point value: not a number, infinite, or beyond what the
// signed 32-bit fixed point carries.
enum class PositionError { NaN, Infinite, OutOfRange };
std::string_view display(PositionError error);

// The coordinates the fixed point carries: -2^27 <= v < 2^27 (v * 16 in the signed 32-bit range).
inline constexpr float kMinCoordinate = -134217728.0f;
inline constexpr float kCoordinateLimit = 134217728.0f;

// Converts one coordinate to fixed point with four fraction bits: v * 16 rounded half to even. A value the
// signed 32-bit result cannot hold is refused rather than wrapped, so no position arrives elsewhere than
// it was sent. Works on the bits of the float, so the result is exact and the same on every platform.
base::Result<std::int32_t, PositionError> to_fixed_point(float value);

// A position on one of the 64 channels; x, y and z are the coordinate times 16. A position at the origin
// stands for "no position on this channel".
struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint8_t channel = 0;

  // Converts x, then y, then z; the first non-finite coordinate fails. The channel is taken as given.
  static base::Result<Position, PositionError> create(float x, float y, float z, std::uint8_t channel);
  static Position unset(std::uint8_t channel) { return Position{0, 0, 0, channel}; }

  float x_f32() const { return static_cast<float>(x) / 16.0f; }
  float y_f32() const { return static_cast<float>(y) / 16.0f; }
  float z_f32() const { return static_cast<float>(z) / 16.0f; }
  bool is_origin() const { return x == 0 && y == 0 && z == 0; }

  friend bool operator==(const Position&, const Position&) = default;
};

// Squared distance in the same fixed point (times 16): saturating per-axis differences, saturating sum of
// the squares, shifted right by 4 and capped at 2^31 - 1. Channels are not compared.
std::int32_t squared_distance(const Position& a, const Position& b);

// A 64-bit set of the channels 0..63.
struct ChannelMask {
  std::uint64_t bits = 0;
  static constexpr ChannelMask all() { return ChannelMask{~std::uint64_t{0}}; }
  bool contains(unsigned channel) const { return channel < 64 && ((bits >> channel) & 1u) != 0; }
  friend bool operator==(const ChannelMask&, const ChannelMask&) = default;
};

// Names one socket between two peers: the inbound flag, the remote peer id (32 bits) and the port
// (20 bits) interleaved into the low 53 bits of one number.
struct SocketAddress {
  std::uint64_t value = 0;

  static constexpr std::uint32_t kPortLimit = 1u << 20;

  // No address when the port is 2^20 or more.
  static std::optional<SocketAddress> create(std::uint32_t peer_id, std::uint32_t port, bool inbound);

  std::uint32_t peer_id() const;
  std::uint32_t port() const;
  bool inbound() const { return (value & 1u) != 0; }
  // Bit 0 replaced by the flag; bits 53..63 cleared.
  SocketAddress with_inbound(bool inbound) const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace brenn::common

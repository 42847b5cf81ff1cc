/*
 * Tests the common position types: floats turned into signed 32-bit fixed point with half-to-even
 * rounding, the errors for values out of range or not finite, squared distance between positions,
 * peer and port packed into a SocketAddress, and channel bits in a ChannelMask.
 */
#include "brenn/common/position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using brenn::common::ChannelMask;
using brenn::common::Position;
using brenn::common::PositionError;
using brenn::common::SocketAddress;
using brenn::common::squared_distance;
using brenn::common::to_fixed_point;

// The expected values follow from 16 fixed-point units per 1.0. For example, 0.03125 is half a
// unit and rounds to 0, 0.09375 is 1.5 and rounds to 2, and 0.15625 is 2.5 and also rounds to 2.
// The float 134217720 gives 2147483520, and -2^27 gives exactly the int32 minimum.
TEST(FixedPoint, RoundsHalfToEvenWithinTheSigned32BitRange) {
  struct Case {
    float in;
    std::int32_t out;
  } cases[] = {
      {0.03125f, 0},
      {0.09375f, 2},
      {0.15625f, 2},
      {-0.09375f, -2},
      {1e-40f, 0},
      {-0.0f, 0},
      {1.0f, 16},
      {-0.5f, -8},
      {0.5f / 16, 0},
      {1.5f / 16, 2},
      {2.5f / 16, 2},
      {-1.5f / 16, -2},
      {134217720.0f, 2147483520},
      {-134217728.0f, std::numeric_limits<std::int32_t>::min()},
      {-134217720.0f, -2147483520},
      {0.03126f, 1},
      {-0.03125f, 0},
      {std::numeric_limits<float>::denorm_min(), 0},
  };
  for (const auto& c : cases) {
    auto r = to_fixed_point(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value(), c.out) << c.in;
  }
}

// The accepted range is [-2^27, 2^27). 134217728 is its excluded upper end, and -134217744 is the
// float just below its lower end.
TEST(FixedPoint, RefusesWhatTheFixedPointCannotCarry) {
  // Each of these used to wrap modulo 2^32 and arrive elsewhere (2^27 as -2^27, 1e12 as 77922304).
  const float beyond[] = {134217728.0f,
                          -134217744.0f,
                          268435456.0f,
                          2e8f,
                          -2e8f,
                          1e9f,
                          1e12f,
                          -1e12f,
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::lowest()};
  for (float v : beyond) EXPECT_EQ(to_fixed_point(v).error(), PositionError::OutOfRange) << v;
  EXPECT_EQ(brenn::common::display(Position::create(0, 0, 1e12f, 0).error()),
            "outside the range a datagram carries, [-134217728, 134217728)");
}

TEST(FixedPoint, RefusesNonFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(to_fixed_point(nan).error(), PositionError::NaN);
  EXPECT_EQ(to_fixed_point(-inf).error(), PositionError::Infinite);
  EXPECT_EQ(brenn::common::display(Position::create(nan, 0, 0, 0).error()), "NaN");
  EXPECT_EQ(brenn::common::display(Position::create(1.0f, inf, 0, 0).error()), "infinite");
  // x is converted first.
  EXPECT_EQ(brenn::common::display(Position::create(inf, nan, 0, 0).error()), "infinite");
}

TEST(Position, CreateAndUnset) {
  auto p = Position::create(1.0f, 0.0f, -0.5f, 2).value();
  EXPECT_EQ(p, (Position{16, 0, -8, 2}));
  EXPECT_FLOAT_EQ(p.z_f32(), -0.5f);
  EXPECT_EQ(Position::unset(5), (Position{0, 0, 0, 5}));
}

// The expected values fit the sum of squared fixed-point differences divided by 16, capped at the
// int32 maximum, with the fourth field ignored. For example, 16 apart gives 256/16 = 16, one unit
// on each axis gives 3/16 = 0, and 32 apart gives 1024/16 = 64.
TEST(Position, SquaredDistance) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(squared_distance({0, 0, 0, 0}, {16, 0, 0, 0}), 16);
  EXPECT_EQ(squared_distance({0, 0, 0, 0}, {1, 1, 1, 0}), 0);
  EXPECT_EQ(squared_distance({lo, lo, lo, 0}, {hi, hi, hi, 0}), hi);
  EXPECT_EQ(squared_distance({16, 32, 48, 1}, {16, 32, 48, 7}), 0);
  EXPECT_EQ(squared_distance({-16, 0, 0, 0}, {16, 0, 0, 0}), 64);
}

TEST(SocketAddress, PacksAndUnpacks) {
  struct Case {
    std::uint32_t peer, port;
    std::uint64_t address;
  } cases[] = {
      {5, 1, 0x2A},
      {0xFFFFFFFF, 0xFFFFF, 0x1FFFFFFFFFFFFEull},
      {0x12345678, 0xABCDE, 0x246955679B7D0ull},
      {0x10000, 0, 0x2000000000ull},
  };
  for (const auto& c : cases) {
    auto a = SocketAddress::create(c.peer, c.port, false);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value, c.address);
    EXPECT_EQ(a->peer_id(), c.peer);
    EXPECT_EQ(a->port(), c.port);
    auto in = SocketAddress::create(c.peer, c.port, true);
    EXPECT_EQ(in->value, c.address | 1);
    EXPECT_EQ(in->peer_id(), c.peer);
  }
  // The port 0x100000 needs 21 bits and is refused. Bit 0 is the inbound flag, which with_inbound
  // sets or clears; for 0xFFE0000000000002 it also drops the high bits, leaving 0x3.
  EXPECT_FALSE(SocketAddress::create(1, 0x100000, false).has_value());
  EXPECT_EQ(SocketAddress{0x2A}.with_inbound(true).value, 0x2Bu);
  EXPECT_EQ(SocketAddress{0xFFE0000000000002ull}.with_inbound(true).value, 0x3u);
  EXPECT_EQ(SocketAddress{0x2B}.with_inbound(false).value, 0x2Au);
}

// Channel n is bit n of the mask, so 64 falls outside it.
TEST(ChannelMask, Contains) {
  ChannelMask m{(1ull << 63) | 1};
  EXPECT_TRUE(m.contains(0));
  EXPECT_TRUE(m.contains(63));
  EXPECT_FALSE(m.contains(1));
  EXPECT_FALSE(m.contains(64));
  EXPECT_TRUE(ChannelMask::all().contains(17));
}

/*
 * Declares a small enumeration through BASE_ENUM, with values out of order and one negative. It
 * checks that the member table keeps declaration order, names, docs and null docs, and that
 * enum_name maps values to names at run and compile time.
 */
#include "base/enum_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace probe {
// Values out of order and negative, as a table may well hold them.
#define PROBE_LEVELS(X)           \
  X(Below, -1, "under the floor") \
  X(Floor, 0, nullptr)            \
  X(Top, 7, "the ceiling")
// base_enum_members is declared in namespace probe, where argument-dependent lookup on a Level*
// finds it.
BASE_ENUM(Level, std::int16_t, PROBE_LEVELS)
}  // namespace probe

namespace {

TEST(EnumTable, TheTableHoldsTheDeclaredMembersInOrder) {
  using probe::Level;
  static_assert(base::enum_size<Level> == 3);
  static_assert(static_cast<int>(Level::Below) == -1 && static_cast<int>(Level::Top) == 7);
  const auto& m = base::enum_members<Level>;
  EXPECT_EQ(m[0].value, Level::Below);
  EXPECT_EQ(std::string_view(m[0].name), "Below");
  EXPECT_EQ(std::string_view(m[0].doc), "under the floor");
  EXPECT_EQ(m[1].doc, nullptr);
  EXPECT_EQ(std::string_view(m[2].name), "Top");
}

TEST(EnumTable, NamesByValueAndNothingOutsideTheEnumeration) {
  EXPECT_EQ(base::enum_name(probe::Level::Floor), "Floor");
  EXPECT_EQ(base::enum_name(probe::Level::Top), "Top");
  // 3 lies between member values but names no member, so the name is empty.
  EXPECT_EQ(base::enum_name(static_cast<probe::Level>(3)), "");
  static_assert(base::enum_name(probe::Level::Below) == "Below");
}

}  // namespace

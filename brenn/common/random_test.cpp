/*
 * Checks the Lcg sequence and the invariants of a seeded generator, the identifier layout from
 * both fixed and random bytes, and the range of the float.
 */
#include "brenn/common/random.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace brenn::common;

TEST(Random, LcgSequence) {
  Lcg lcg{1, 0};
  EXPECT_EQ(lcg.next(), 1u);
  // 1 + 1 * 20501397 = 20501398, which is below 2^31, so the mask changes nothing.
  EXPECT_EQ(lcg.next(), 20501398u);
  EXPECT_EQ(lcg.next(), 1799866447u);
  for (int i = 0; i < 1000; ++i) {
    const Lcg s = lcg_seed();
    EXPECT_EQ(s.inc & 1u, 1u);
    EXPECT_LT(s.state, 1u << 31);
  }
}

TEST(Random, IdText) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(random_id_from_bytes(b), "03020100-0504-0740-0980-0B0A-0F0E0D0C");
  b.fill(0xFF);
  // With every byte 0xFF, b[6] becomes F0 and b[8] becomes C0; each is printed after its group's
  // other byte, which gives FFF0 and FFC0.
  EXPECT_EQ(random_id_from_bytes(b), "FFFFFFFF-FFFF-FFF0-FFC0-FFFF-FFFFFFFF");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_id();
    ASSERT_EQ(id.size(), 37u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Dashes follow the groups of 8, 4, 4, 4, 4 and 8 hex digits: 32 digits plus five dashes
      // make 37 characters.
      if (k == 8 || k == 13 || k == 18 || k == 23 || k == 28) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'A' && id[k] <= 'F')) << id;
      }
    }
    // b[6] keeps its high nibble with bit 6 set and its low nibble cleared.
    EXPECT_NE(std::string("4567CDEF").find(id[16]), std::string::npos) << id;
    EXPECT_EQ(id[17], '0');
    EXPECT_TRUE(id[21] == '8' || id[21] == 'C') << id;
    EXPECT_EQ(id[22], '0');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, FloatRange) {
  for (int i = 0; i < 10000; ++i) {
    const float f = random_f32();
    EXPECT_GE(f, 0.0f);
    EXPECT_LE(f, 1.0f);
  }
}

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace base {
namespace {

// The one rule every reader of text follows (JSON strings, MessagePack strings, the cipher's events, the
// model archive's names, the jitter log's folder): well-formed sequences only.
TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii\x7F", true},
      {"\xC2\x80 \xDF\xBF", true},            // two-byte range ends
      {"\xE0\xA0\x80 \xED\x9F\xBF", true},    // first three-byte form, last before the surrogates
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},  // first and last four-byte forms (U+10000, U+10FFFF)
      {"\xC0\x80", false},                    // overlong NUL
      {"\xC1\xBF", false},                    // overlong two-byte
      {"\xE0\x9F\xBF", false},                // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},            // overlong four-byte
      {"\xED\xA0\x80", false},                // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", false},            // above U+10FFFF
      {"\xF5\x80\x80\x80", false},            // lead byte beyond the range
      {"\x80", false},                        // a lone continuation byte
      {"\xE2\x82", false},                    // ends inside a sequence
      {"\xE2\x28\xA1", false},                // a sequence broken by ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, SaysWhereTheFirstFaultIs) {
  auto at = [](std::string_view s) {
    return check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(at("ok"), std::nullopt);
  const auto truncated = at("ab\xE2\x82");
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->display(), "incomplete utf-8 byte sequence from index 2");
  const auto surrogate = at("a\xED\xA0\x80");
  ASSERT_TRUE(surrogate);
  EXPECT_EQ(surrogate->valid_up_to, 1u);
  EXPECT_EQ(surrogate->error_len, 1u);
}

}  // namespace
}  // namespace base

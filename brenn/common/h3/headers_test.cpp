/*
 * Tests the header-block codec and the Huffman decoder. A CONNECT request and status replies are
 * compared byte for byte against their expected encodings, and a table of inputs lists the
 * expected decode error or success for each. Other tests check the field-section size bound at its
 * edge, the order of repeated fields after a round trip, Huffman padding, and which entry static
 * lookup picks. Small helpers encode into a fresh buffer and decode a whole buffer as one block.
 */
#include "brenn/common/h3/headers.hpp"

#include <gtest/gtest.h>

#include "brenn/common/h3/huffman.hpp"

using namespace brenn::common;
using namespace brenn::common::h3;

namespace {

ByteBuffer encode(const HeaderBlock& b) {
  ByteBuffer out;
  encode_header_block(b, out);
  return out;
}

base::Result<HeaderBlock, HeaderError> decode(const ByteBuffer& bytes) {
  SpanReader r(bytes);
  return decode_header_block(r);
}

ByteBuffer concat(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
ByteBuffer text(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

}  // namespace

TEST(HeaderBlock, EncodesConnectRequest) {
  HeaderBlock b;
  b.pseudo.method = "CONNECT";
  b.pseudo.scheme = "https";
  b.pseudo.authority = ".";
  b.pseudo.path = "/x?a=1";
  b.pseudo.protocol = "webtransport";
  b.fields.append("origin", "null");
  // 0xCF is index 15 (:method CONNECT) and 0xD7 is index 23 (:scheme https). 0x50 and 0x51 refer
  // to :authority and :path by name, followed by literal values. 0x27 0x02 is a literal name of
  // 7+2=9 bytes, ":protocol". 0x5F 0x4B is index 15+75=90, "origin" with a new value.
  auto expected = concat({{0x00, 0x00, 0xCF, 0xD7, 0x50, 0x01, 0x2E, 0x51, 0x06}, text("/x?a=1"), {0x27, 0x02},
                          text(":protocol"), {0x0C}, text("webtransport"), {0x5F, 0x4B, 0x04}, text("null")});
  EXPECT_EQ(encode(b), expected);
  EXPECT_EQ(decode(expected).value(), b);
}

TEST(HeaderBlock, EncodesStatusReplies) {
  struct Case {
    const char* status;
    ByteBuffer bytes;
  } cases[] = {{"200", {0x00, 0x00, 0xD9}},
               {"400", {0x00, 0x00, 0xFF, 0x04}},
               {"501", {0x00, 0x00, 0x5F, 0x09, 0x03, '5', '0', '1'}}};
  for (const auto& c : cases) {
    HeaderBlock b;
    b.pseudo.status = c.status;
    EXPECT_EQ(encode(b), c.bytes) << c.status;
    EXPECT_EQ(decode(c.bytes)->pseudo.status, c.status);
  }
}

TEST(HeaderBlock, DecodeErrors) {
  struct Case {
    ByteBuffer bytes;
    std::optional<HeaderError> error;
  } cases[] = {
      {{0x00, 0x00}, std::nullopt},
      {{0x00, 0x00, 0xC0}, std::nullopt},
      {{0x00, 0x00, 0xFF, 0x23}, std::nullopt},
      {{0x00, 0x00, 0xFF, 0x24}, HeaderError::Malformed},
      {{0x01, 0x00}, HeaderError::NotSupported},
      {{0x00}, HeaderError::UnexpectedEnd},
      {{0x00, 0x00, 0x8F}, HeaderError::NotSupported},
      {{0x00, 0x00, 0x10}, HeaderError::NotSupported},
      {{0x00, 0x00, 0x00}, HeaderError::NotSupported},
      {{0x00, 0x00, 0x40, 0x00}, HeaderError::NotSupported},  // dynamic name reference
      {{0x00, 0x00, 0x51}, HeaderError::UnexpectedEnd},       // value's first byte missing
      {{0x00, 0x00, 0x51, 0x0A, 'a', 'b', 'c', 'd'}, HeaderError::UnexpectedEnd},
      {{0x00, 0x00, 0xC1, 0xC1}, HeaderError::RepeatedPseudoHeader},
      {concat({{0x00, 0x00, 0x24}, text(":foo"), {0x00}}), HeaderError::Malformed},
      {concat({{0x00, 0x00, 0x23}, text("aBc"), {0x00}}), HeaderError::InvalidHeaderName},
      {concat({{0x00, 0x00, 0x23}, text("abc"), {0x02, 'a', '\n'}}), HeaderError::InvalidHeaderValue},
      {concat({{0x00, 0x00, 0x23}, text("abc"), {0x03, 'a', '\t', 0xE9}}), std::nullopt},
      {{0x00, 0x00, 0x51, 0x02, 'a', 0x7F}, HeaderError::InvalidHeaderValue},
  };
  // Two bare zero bytes form a valid empty block. 0x8F is a dynamic index, 0x10 and 0x00 are
  // post-base forms, and 0x51 0x0A announces ten value bytes with only four present.
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << testing::PrintToString(c.bytes);
      EXPECT_EQ(r.error(), *c.error) << testing::PrintToString(c.bytes);
    } else {
      EXPECT_TRUE(r.ok()) << testing::PrintToString(c.bytes);
    }
  }
  // Entry 98 is not a pseudo-header, so it lands in the regular fields.
  auto entry98 = decode({0x00, 0x00, 0xFF, 0x23}).value();
  EXPECT_EQ(*entry98.fields.get("x-frame-options"), std::vector<std::string>{"sameorigin"});
  // Index 0 sets :authority to an empty string rather than leaving it unset.
  EXPECT_EQ(decode({0x00, 0x00, 0xC0})->pseudo.authority, "");
  EXPECT_STREQ(display(HeaderError::InvalidHeaderName), "invalid HTTP header name");
}

TEST(HeaderBlock, FieldSectionSizeIsBounded) {
  // One-byte indexed lines count 32 bytes each beyond their strings ("cookie" with an empty value: 38).
  auto lines = [](std::size_t n) {
    ByteBuffer b{0x00, 0x00};
    b.insert(b.end(), n, 0xC5);
    return b;
  };
  // Each 0xC5 is "cookie" with an empty value, counting 38. 65536/38 gives 1724 lines totalling
  // 65512; one more line reaches 65550, which is over the limit.
  const std::size_t fit = kMaxFieldSectionSize / 38;
  auto at_limit = decode(lines(fit));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->fields.get("cookie")->size(), fit);
  EXPECT_EQ(decode(lines(fit + 1)).error(), HeaderError::TooLarge);
  // One long value counts its bytes: "cache-control" (13) + value + 32.
  auto long_value = [](std::size_t n) {
    ByteBuffer b{0x00, 0x00, 0x5F, 0x15};
    write_prefixed_int(b, 0x00, 7, n);
    b.insert(b.end(), n, 'v');
    return b;
  };
  // 13 + 65491 + 32 equals the limit exactly and passes, since only a larger total fails. One more
  // value byte exceeds it.
  EXPECT_TRUE(decode(long_value(kMaxFieldSectionSize - 45)).ok());
  EXPECT_EQ(decode(long_value(kMaxFieldSectionSize - 44)).error(), HeaderError::TooLarge);
  EXPECT_STREQ(display(HeaderError::TooLarge), "field section too large");
}

TEST(HeaderBlock, RepeatedFieldsKeepOrder) {
  HeaderBlock b;
  b.fields.append("set-cookie", "a=1");
  b.fields.append("x-other", "y");
  b.fields.append("set-cookie", "b=2");
  // set-cookie keeps its first position and both of its values in order, even though another name
  // was appended between them.
  auto back = decode(encode(b)).value();
  EXPECT_EQ(*back.fields.get("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(back.fields.entries().front().first, "set-cookie");
}

TEST(Huffman, PaddingRules) {
  EXPECT_EQ(huffman_decode(ByteBuffer{0xA8, 0xEB, 0x10, 0x64, 0x9C, 0xBF}), std::optional<std::string>("no-cache"));
  // Padding that holds a zero bit does not complete a symbol within the string.
  EXPECT_EQ(huffman_decode(ByteBuffer{0xA8, 0xEB, 0x10, 0x64, 0x9C, 0xBE}), std::nullopt);
  // Eight or more one-bits of padding.
  EXPECT_EQ(huffman_decode(ByteBuffer{0xA8, 0xEB, 0x10, 0x64, 0x9C, 0xBF, 0xFF}), std::nullopt);
  EXPECT_EQ(huffman_decode(ByteBuffer{}), std::optional<std::string>(""));
  // 0x86 sets the Huffman flag and announces the six bytes that the first check decodes to
  // "no-cache". Index 36 comes from 0x5F 0x15 = 15+21.
  auto value = decode({0x00, 0x00, 0x5F, 0x15, 0x86, 0xA8, 0xEB, 0x10, 0x64, 0x9C, 0xBF});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value->fields.get("cache-control"), std::vector<std::string>{"no-cache"});
  // 0x80 is a Huffman string of length zero, which decodes to an empty value.
  EXPECT_TRUE(decode({0x00, 0x00, 0x5F, 0x15, 0x80}).ok());
  EXPECT_EQ(decode({0x00, 0x00, 0x5F, 0x15, 0x80})->fields.get("cache-control")->front(), "");
}

TEST(StaticTable, LookupPicksExactThenFirstName) {
  // With no exact match, the first entry with the name wins: 24 for :status, 15 for :method, 1 for
  // :path, 0 for :authority.
  EXPECT_EQ(static_lookup(":status", "501").index, 24u);
  EXPECT_EQ(static_lookup(":method", "PATCH").index, 15u);
  EXPECT_EQ(static_lookup(":path", "/x").index, 1u);
  EXPECT_EQ(static_lookup(":authority", ".").index, 0u);
  EXPECT_EQ(static_lookup("origin", "").kind, StaticMatch::Exact);
  EXPECT_EQ(static_lookup("origin", "").index, 90u);
  EXPECT_EQ(static_lookup("x-unknown", "").kind, StaticMatch::None);
}

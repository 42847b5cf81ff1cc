/*
 * Checks the byte-chain codecs. Each varint is decoded both from one span and from a chain of
 * one-byte chunks, so multi-byte values cross every chunk border. The tests write the shortest
 * varint form on both sides of each length bound, round-trip prefixed integers and check their two
 * rejections, and exercise cursor limits, copies spanning chunks, consume() and the out-of-range
 * panics.
 */
#include "brenn/common/buffer_chain.hpp"

#include <gtest/gtest.h>

using namespace brenn::common;

namespace {

// Empty inner vectors vanish here because append() drops empty chunks.
BufferChain chain_of(std::initializer_list<std::vector<std::uint8_t>> chunks) {
  BufferChain chain;
  for (const auto& c : chunks) chain.append(Bytes(c));
  return chain;
}

// Only for values up to VarInt::kMax; from() yields an error above that, which value() cannot
// unwrap.
ByteBuffer varint_bytes(std::uint64_t v) {
  ByteBuffer b;
  write_varint(b, VarInt::from(v).value());
  return b;
}

}  // namespace

TEST(Varint, DecodesRfcExamplesAcrossChunkBorders) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t value;
  } cases[] = {
      {{0x25}, 37},
      {{0x7B, 0xBD}, 15293},
      {{0x9D, 0x7F, 0x3E, 0x7D}, 494878333},
      {{0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C}, 151288809941952652ull},
      {{0x40, 0x05}, 5},  // over-long encodings are accepted
  };
  for (const auto& c : cases) {
    SpanReader whole(c.bytes);
    EXPECT_EQ(decode_varint(whole).value(), c.value);
    BufferChain split;
    // One chunk per byte forces every read after the first to cross a border.
    for (auto b : c.bytes) split.append(Bytes(std::vector<std::uint8_t>{b}));
    ChainCursor cursor(split);
    EXPECT_EQ(decode_varint(cursor).value(), c.value);
    // The position equals the encoded length, so the decoder consumed exactly the value's bytes.
    EXPECT_EQ(cursor.position(), c.bytes.size());
  }
}

TEST(Varint, UnexpectedEnd) {
  BufferChain empty;
  ChainCursor c0(empty);
  EXPECT_EQ(decode_varint(c0).error(), IntDecodeError::UnexpectedEnd);
  // An empty reader fails before reading anything.
  EXPECT_EQ(c0.position(), 0u);
  auto one = chain_of({{0x40}});
  ChainCursor c1(one);
  EXPECT_EQ(decode_varint(c1).error(), IntDecodeError::UnexpectedEnd);
  EXPECT_EQ(c1.position(), 1u);
}

TEST(Varint, WritesShortestForm) {
  EXPECT_EQ(varint_bytes(63), (ByteBuffer{0x3F}));
  EXPECT_EQ(varint_bytes(64), (ByteBuffer{0x40, 0x40}));
  EXPECT_EQ(varint_bytes(16383), (ByteBuffer{0x7F, 0xFF}));
  EXPECT_EQ(varint_bytes(16384), (ByteBuffer{0x80, 0x00, 0x40, 0x00}));
  // 2^30 is the smallest value that needs the 8-byte form, whose first byte carries length bits
  // 0xC0.
  auto b = varint_bytes(1u << 30);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(b[0], 0xC0);
  EXPECT_EQ(varint_bytes(VarInt::kMax), ByteBuffer(8, 0xFF));
  EXPECT_FALSE(VarInt::from(VarInt::kMax + 1).ok());
  EXPECT_STREQ(display(VarInt::from(VarInt::kMax + 1).error()), "value too large for varint encoding");
}

TEST(Varint, EachLengthBoundaryWritesAndReadsBack) {
  // Both sides of every length bound: a bound moved by one either way changes a row's bytes.
  struct Case {
    std::uint64_t value;
    ByteBuffer bytes;
  } cases[] = {
      {0, {0x00}},
      {(1u << 6) - 1, {0x3F}},
      {1u << 6, {0x40, 0x40}},
      {(1u << 14) - 1, {0x7F, 0xFF}},
      {1u << 14, {0x80, 0x00, 0x40, 0x00}},
      {(1u << 30) - 1, {0xBF, 0xFF, 0xFF, 0xFF}},
      {1u << 30, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {VarInt::kMax, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint_bytes(c.value), c.bytes);
    EXPECT_EQ(base::varint::size_of(c.value), c.bytes.size());
    SpanReader reader(c.bytes);
    EXPECT_EQ(decode_varint(reader).value(), c.value);
    EXPECT_EQ(reader.remaining(), 0u);
  }
}

TEST(PrefixedInt, RoundTripsAndRejects) {
  struct Case {
    int n;
    std::uint64_t value;
    ByteBuffer bytes;
  } cases[] = {{5, 10, {0x0A}}, {5, 31, {0x1F, 0x00}}, {5, 1337, {0x1F, 0x9A, 0x0A}}, {6, 62, {0x3E}}};
  for (const auto& c : cases) {
    ByteBuffer out;
    write_prefixed_int(out, 0, c.n, c.value);
    EXPECT_EQ(out, c.bytes);
    // The decoder is handed the first byte separately and reads only the continuation bytes.
    SpanReader r(std::span(c.bytes).subspan(1));
    EXPECT_EQ(decode_prefixed_int(r, c.bytes[0], c.n).value(), c.value);
  }
  // Nine bytes that all carry the continuation bit use up the decoder's nine groups, giving
  // Malformed.
  ByteBuffer too_long(9, 0x80);
  SpanReader r1(too_long);
  EXPECT_EQ(decode_prefixed_int(r1, 63, 6).error(), IntDecodeError::Malformed);
  // One continuation byte, then the end of data, gives UnexpectedEnd rather than Malformed.
  ByteBuffer cut{0x80};
  SpanReader r2(cut);
  EXPECT_EQ(decode_prefixed_int(r2, 63, 6).error(), IntDecodeError::UnexpectedEnd);
}

TEST(BufferChain, CursorsLimitsAndConsume) {
  auto chain = chain_of({{1, 2, 3}, {4}, {5, 6, 7, 8, 9, 10}});
  ChainCursor cursor(chain);
  EXPECT_EQ(cursor.remaining(), 10u);
  LimitedCursor lim(cursor, 3);
  EXPECT_EQ(lim.remaining(), 3u);
  EXPECT_EQ(lim.read_u8(), 1);
  EXPECT_EQ(lim.remaining(), 2u);
  EXPECT_EQ(cursor.remaining(), 9u);
  // Two bytes are left in the first chunk and two in the limit, so both caps agree on 2.
  EXPECT_EQ(lim.current_slice().size(), 2u);
  // The read starts at position 1, after the byte taken through the limit.
  auto owned = cursor.read_owned(4);  // spans chunks 0..2
  EXPECT_EQ(owned, Bytes(std::vector<std::uint8_t>{2, 3, 4, 5}));
  // Only 5 bytes remain after reading 5 of 10, so asking for 6 panics.
  EXPECT_THROW(cursor.read_owned(6), base::Panic);

  // consume() works on the chain alone; the front chunk {1,2,3} is trimmed to {3}.
  chain.consume(2);
  EXPECT_EQ(chain.total(), 8u);
  EXPECT_EQ(chain.chunks().front(), Bytes(std::vector<std::uint8_t>{3}));
  chain.consume(8);
  EXPECT_TRUE(chain.chunks().empty());
  EXPECT_EQ(chain.total(), 0u);
  EXPECT_THROW(chain.consume(1), base::Panic);
}

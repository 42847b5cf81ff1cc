/*
 * Reads a chain of shared byte chunks in place and implements the two integer codecs on top of it.
 * Reader's read_u8, read_exact and read_owned use only remaining(), current_slice() and skip(), so
 * they behave the same over a ChainCursor walking a BufferChain, a LimitedCursor capping another
 * reader, or a SpanReader over one span. A ChainCursor keeps a chunk index and an offset into the
 * chain, while consume() pops or trims front chunks, so a cursor made before a consume no longer
 * points at the same bytes.
 */
#include "brenn/common/buffer_chain.hpp"

#include <algorithm>

namespace brenn::common {

const char* display(VarIntBoundsExceeded) { return "value too large for varint encoding"; }

std::uint8_t Reader::read_u8() {
  // Out-of-range reads panic instead of returning an error; callers check remaining() first.
  if (remaining() < 1) base::panic("read beyond the end of the buffer");
  std::uint8_t b = current_slice()[0];
  skip(1);
  return b;
}

// Copies chunk by chunk. For example, with chunks {1,2,3},{4}, reading 4 bytes from the start
// takes 3 bytes and then 1.
void Reader::read_exact(std::uint8_t* destination, std::uint64_t n) {
  // The check comes before any copy, so a read that is too long panics with the destination
  // untouched.
  if (remaining() < n) base::panic("read beyond the end of the buffer");
  while (n > 0) {
    auto slice = current_slice();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, slice.size()));
    std::copy_n(slice.data(), take, destination);
    destination += take;
    skip(take);
    n -= take;
  }
}

// The result is a fresh vector, so it shares no storage with the chunks it was read from.
Bytes Reader::read_owned(std::uint64_t n) {
  if (remaining() < n) base::panic("read beyond the end of the buffer");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  read_exact(out.data(), n);
  return Bytes(std::move(out));
}

// Lowers total_ first, then drops whole front chunks and trims the last one it reaches with
// advance(). The loop relies on total_ equalling the sum of the chunk sizes, so a front chunk
// exists while n > 0. For example, with sizes 3,1,6, consume(2) leaves the first chunk 1 byte
// long.
void BufferChain::consume(std::uint64_t n) {
  if (n > total_) base::panic("unexpected end of data");
  total_ -= n;
  while (n > 0) {
    Bytes& front = chunks_.front();
    // When n equals the front chunk's size, the chunk is popped rather than left empty.
    if (n < front.size()) {
      front.advance(static_cast<std::size_t>(n));
      return;
    }
    n -= front.size();
    chunks_.pop_front();
  }
}

// Once past the last chunk this is empty. append() never stores empty chunks, so a non-empty slice
// exists whenever remaining() > 0.
std::span<const std::uint8_t> ChainCursor::current_slice() const {
  const auto& chunks = chain_->chunks();
  if (chunk_index_ >= chunks.size()) return {};
  return chunks[chunk_index_].span().subspan(offset_);
}

// Skips across chunks. At offset 1 of a 3-byte chunk, skip(2) finds rest = 2 and moves to the next
// chunk at offset 0 instead of resting at the end of the old one.
void ChainCursor::skip(std::uint64_t n) {
  const auto& chunks = chain_->chunks();
  while (n > 0) {
    if (chunk_index_ >= chunks.size()) base::panic("unexpected end of data");
    std::uint64_t rest = chunks[chunk_index_].size() - offset_;
    if (n < rest) {
      offset_ += static_cast<std::size_t>(n);
      position_ += n;
      return;
    }
    position_ += rest;
    ++chunk_index_;
    offset_ = 0;
    n -= rest;
  }
}

// The limit can exceed what the inner reader still holds; the smaller of the two wins.
std::uint64_t LimitedCursor::remaining() const { return std::min(limit_, inner_->remaining()); }

std::span<const std::uint8_t> LimitedCursor::current_slice() const {
  auto s = inner_->current_slice();
  if (s.size() > limit_) s = s.first(static_cast<std::size_t>(limit_));
  return s;
}

// The inner reader is skipped before limit_ drops, so an inner end-of-data panic leaves limit_
// unchanged.
void LimitedCursor::skip(std::uint64_t n) {
  if (n > limit_) base::panic("unexpected end of data");
  inner_->skip(n);
  limit_ -= n;
}

void SpanReader::skip(std::uint64_t n) {
  if (n > remaining()) base::panic("unexpected end of data");
  pos_ += static_cast<std::size_t>(n);
}

// The first byte gives the total length. The rest is checked before being read, so an
// UnexpectedEnd for a cut value leaves the reader one byte in. For example, 0x7B 0xBD has length 2
// and top bits 0x3B, so the value is 0x3BBD = 15293.
base::Result<std::uint64_t, IntDecodeError> decode_varint(Reader& reader) {
  if (reader.remaining() == 0) return base::Err{IntDecodeError::UnexpectedEnd};
  std::uint8_t first = reader.read_u8();
  const std::size_t length = base::varint::length_of(first);
  if (reader.remaining() < length - 1) return base::Err{IntDecodeError::UnexpectedEnd};
  std::uint64_t value = base::varint::first_bits(first);
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | reader.read_u8();
  return value;
}

// Writes the value big-endian into a stack array, then ORs the length bits into the first byte.
// For example, 64 needs 2 bytes: 0x00 0x40 becomes 0x40 0x40.
void write_varint(ByteBuffer& buffer, VarInt varint) {
  std::uint64_t value = varint.value();
  const int size = static_cast<int>(base::varint::size_of(value));
  std::uint8_t bytes[8] = {};
  for (int i = size - 1; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  bytes[0] |= base::varint::length_bits(static_cast<std::size_t>(size));
  buffer.insert(buffer.end(), bytes, bytes + size);
}

// A prefix below the mask is the whole value. Otherwise continuation bytes add 7-bit groups, low
// group first, to the mask. For example, with n=5, 0x1F 0x9A 0x0A gives 31 + 26 + (10 << 7) =
// 1337.
base::Result<std::uint64_t, IntDecodeError> decode_prefixed_int(Reader& reader, std::uint8_t first, int n) {
  const std::uint64_t mask = (std::uint64_t{1} << n) - 1;
  std::uint64_t value = first & mask;
  if (value < mask) return value;
  for (int k = 0; k <= 8; ++k) {
    if (reader.remaining() == 0) return base::Err{IntDecodeError::UnexpectedEnd};
    std::uint8_t b = reader.read_u8();
    // Nine groups of seven bits reach bit 62: the shifted group cannot overflow 64 bits, but the sum can
    // wrap for hostile input; wrapping is well defined on unsigned values and the result is still bounded.
    value += static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return value;
  }
  // Nine continuation bytes without an ending byte is Malformed.
  return base::Err{IntDecodeError::Malformed};
}

// `flags` supplies the bits above the n-bit prefix. A value equal to the mask does not fit the
// prefix and is written as the mask plus a 0x00 byte, so 31 with n=5 becomes 0x1F 0x00.
void write_prefixed_int(ByteBuffer& buffer, std::uint8_t flags, int n, std::uint64_t value) {
  const std::uint64_t mask = (std::uint64_t{1} << n) - 1;
  if (value < mask) {
    buffer.push_back(static_cast<std::uint8_t>(flags | value));
    return;
  }
  buffer.push_back(static_cast<std::uint8_t>(flags | mask));
  value -= mask;
  while (value >= 0x80) {
    buffer.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  buffer.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace brenn::common

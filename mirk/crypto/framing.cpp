/*
 * Encodes and decodes the MessagePack elements of sealed records over fixed byte spans. The Writer
 * appends into a caller-owned area, and each put checks the remaining room first, so a failed put
 * writes nothing and leaves the length unchanged. The Reader keeps a position over the input. Each
 * typed read goes through attempt, which runs a brenn primitive on a cursor over the rest of the
 * bytes and moves the position only on success. skip_values passes over whole values with brenn's
 * resumable measuring walk and keeps its result only when the end lies within the bytes.
 */
#include "mirk/crypto/framing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace mirk::crypto::framing {

bool Writer::put(std::uint8_t byte) {
  if (remaining() < 1) return false;
  area_[len_++] = byte;
  return true;
}

bool Writer::put(std::span<const std::uint8_t> bytes) {
  if (remaining() < bytes.size()) return false;
  // An empty span may carry a null data pointer, and memcpy must not receive one even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(area_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return true;
}

// Only the length moves; the reserved bytes keep whatever the area held until the caller writes
// them.
bool Writer::skip(std::size_t n) {
  if (remaining() < n) return false;
  len_ += n;
  return true;
}

// Big-endian, fixed width: 65536 is written as CE 00 01 00 00.
bool Writer::put_uint32(std::uint32_t v) {
  const std::uint8_t b[5] = {0xCE, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return put(b);
}

// Values below 0x80 take one byte. 128 becomes CC 80, 256 becomes CD 01 00, and 65536 and above
// use the five-byte form.
bool Writer::put_uint(std::uint32_t v) {
  if (v < 0x80) return put(static_cast<std::uint8_t>(v));
  if (v <= 0xFF) {
    const std::uint8_t b[2] = {0xCC, static_cast<std::uint8_t>(v)};
    return put(b);
  }
  if (v <= 0xFFFF) {
    const std::uint8_t b[3] = {0xCD, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return put(b);
  }
  return put_uint32(v);
}

// Same cut-offs as put_uint but with no one-byte form, so a length of 0 is still written as C4 00,
// and 256 as C5 01 00.
bool Writer::put_bin_header(std::uint32_t n) {
  if (n <= 0xFF) {
    const std::uint8_t b[2] = {0xC4, static_cast<std::uint8_t>(n)};
    return put(b);
  }
  if (n <= 0xFFFF) {
    const std::uint8_t b[3] = {0xC5, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return put(b);
  }
  const std::uint8_t b[5] = {0xC6, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return put(b);
}

std::optional<std::uint8_t> Reader::peek() const {
  if (at_end()) return std::nullopt;
  return bytes_[pos_];
}

bool Reader::skip(std::size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

// Runs one reader of brenn's MessagePack primitives at the position; moves past what it read only when it
// succeeds, so a failed read leaves the position where it was.
template <class Read>
auto Reader::attempt(Read read) -> decltype(read(std::declval<msgpack::Cursor&>())) {
  // The constructor accepts any position, so it is clamped: a position past the end gives an empty
  // cursor and the read fails rather than slicing out of range.
  msgpack::Cursor cursor(bytes_.subspan(std::min(pos_, bytes_.size())));
  auto r = read(cursor);
  // The new position is the number of bytes the cursor consumed, counted back from the end of the
  // span.
  if (r.ok()) pos_ = bytes_.size() - cursor.remaining();
  return r;
}

std::optional<std::uint32_t> Reader::read_u32() {
  auto r = attempt([](msgpack::Cursor& c) { return msgpack::read_u32(c); });
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::optional<std::uint64_t> Reader::read_non_negative() {
  auto r = attempt([](msgpack::Cursor& c) { return msgpack::read_u64(c); });
  if (!r.ok()) return std::nullopt;
  return r.value();
}

// Only checks and consumes the integer; the value is dropped. 2^64-1 (CF FF…FF) is refused and the
// position stays, while -2^63 (D3 80 00…) passes.
bool Reader::read_i64_range() {
  auto r = attempt([](msgpack::Cursor& c) -> base::Result<msgpack::Integer, msgpack::ReadError> {
    JORV_TRY(auto v, msgpack::read_integer(c));
    if (!v.negative && v.bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return base::Err{msgpack::ReadError::out_of_range()};
    }
    return v;
  });
  return r.ok();
}

std::optional<std::uint32_t> Reader::read_bin_header() {
  auto r = attempt([](msgpack::Cursor& c) { return msgpack::read_bin_header(c); });
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::optional<std::uint32_t> Reader::read_array_header() {
  auto r = attempt([](msgpack::Cursor& c) { return msgpack::read_array_header(c); });
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::optional<std::uint32_t> Reader::read_map_header() {
  auto r = attempt([](msgpack::Cursor& c) { return msgpack::read_map_header(c); });
  if (!r.ok()) return std::nullopt;
  return r.value();
}

bool Reader::skip_values(std::uint64_t count) {
  // Zero values need no walk and always succeed, even at or past the end.
  if (count == 0) return true;
  // The measuring walk does not check that the contents it passes over lie within the bytes: the end
  // it returns must.
  msgpack::MeasureState state{pos_, count};
  auto end = msgpack::resume_skip(bytes_, state);
  if (!end.ok() || end.value() > bytes_.size()) return false;
  pos_ = end.value();
  return true;
}

}  // namespace mirk::crypto::framing

/*
 * Sink either appends to a vector or fills a caller's fixed span, and counts the bytes it accepts.
 * Each writer picks the smallest MessagePack form for its value and emits a marker plus a
 * big-endian payload, mostly through put_be. Writers return false once a fixed sink runs out of
 * room.
 */
#include "brenn/common/msgpack/write.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace brenn::common::msgpack {

bool Sink::write(const std::uint8_t* data, std::size_t size) {
  // An empty write succeeds even on a full fixed buffer.
  if (size == 0) return true;
  if (growable_ != nullptr) {
    growable_->insert(growable_->end(), data, data + size);
    written_ += size;
    return true;
  }
  const std::size_t room = fixed_.size() - written_;
  // A fixed buffer takes the bytes that fit and reports false. written_ then equals the buffer
  // size, so every later nonempty write copies nothing.
  const std::size_t n = size < room ? size : room;
  if (n > 0) std::memcpy(fixed_.data() + written_, data, n);
  written_ += n;
  return n == size;
}

namespace {

// Writes the marker, then the low `bytes` bytes of `value`, most significant first; for example
// 0xCD with 0x1234 and 2 gives CD 12 34. The buffer holds the marker plus up to eight bytes.
bool put_be(Sink& sink, std::uint8_t marker, std::uint64_t value, int bytes) {
  std::uint8_t buf[9];
  buf[0] = marker;
  for (int i = 0; i < bytes; ++i) buf[1 + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
  return sink.write(buf, static_cast<std::size_t>(bytes) + 1);
}

}  // namespace

bool write_nil(Sink& sink) { return sink.put(0xC0); }
bool write_bool(Sink& sink, bool value) { return sink.put(value ? 0xC3 : 0xC2); }

bool write_uint(Sink& sink, std::uint64_t v) {
  if (v <= 0x7F) return sink.put(static_cast<std::uint8_t>(v));
  // For example 200 becomes CC C8, the two bytes uint_size reports.
  if (v <= 0xFF) return put_be(sink, 0xCC, v, 1);
  if (v <= 0xFFFF) return put_be(sink, 0xCD, v, 2);
  if (v <= 0xFFFFFFFFu) return put_be(sink, 0xCE, v, 4);
  return put_be(sink, 0xCF, v, 8);
}

std::size_t uint_size(std::uint64_t v) {
  // These thresholds must stay the same as write_uint's, or sizes computed ahead of writing will
  // be wrong.
  if (v <= 0x7F) return 1;
  if (v <= 0xFF) return 2;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFFu) return 5;
  return 9;
}

bool write_sint(Sink& sink, std::int64_t v) {
  if (v >= 0) return write_uint(sink, static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  // -32..-1 are their own low byte, so -1 is 0xFF. -33 does not fit, so it goes to the next form
  // as D0 DF.
  if (v >= -32) return sink.put(static_cast<std::uint8_t>(bits));
  if (v >= -128) return put_be(sink, 0xD0, bits, 1);
  if (v >= -32768) return put_be(sink, 0xD1, bits, 2);
  if (v >= -2147483648LL) return put_be(sink, 0xD2, bits, 4);
  return put_be(sink, 0xD3, bits, 8);
}

bool write_u32_fixed(Sink& sink, std::uint32_t value) { return put_be(sink, 0xCE, value, 4); }
bool write_f32(Sink& sink, float value) { return put_be(sink, 0xCA, std::bit_cast<std::uint32_t>(value), 4); }
bool write_f64(Sink& sink, double value) { return put_be(sink, 0xCB, std::bit_cast<std::uint64_t>(value), 8); }

bool write_str_header(Sink& sink, std::uint32_t n) {
  // Up to 31 bytes fit in the marker; 32 bytes take str8: D9 20.
  if (n < 32) return sink.put(static_cast<std::uint8_t>(0xA0 | n));
  if (n <= 0xFF) return put_be(sink, 0xD9, n, 1);
  if (n <= 0xFFFF) return put_be(sink, 0xDA, n, 2);
  return put_be(sink, 0xDB, n, 4);
}

bool write_str(Sink& sink, std::string_view text) {
  return write_str_header(sink, static_cast<std::uint32_t>(text.size())) &&
         sink.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool write_bin_header(Sink& sink, std::uint32_t n) {
  // bin has no form with the length in the marker, so even zero bytes cost two header bytes, C4
  // 00.
  if (n <= 0xFF) return put_be(sink, 0xC4, n, 1);
  if (n <= 0xFFFF) return put_be(sink, 0xC5, n, 2);
  return put_be(sink, 0xC6, n, 4);
}

bool write_bin(Sink& sink, std::span<const std::uint8_t> bytes) {
  return write_bin_header(sink, static_cast<std::uint32_t>(bytes.size())) && sink.write(bytes);
}

bool write_array_header(Sink& sink, std::uint32_t n) {
  // There is no 8-bit count form: 15 is 0x9F, but 16 becomes DC 00 10.
  if (n < 16) return sink.put(static_cast<std::uint8_t>(0x90 | n));
  if (n <= 0xFFFF) return put_be(sink, 0xDC, n, 2);
  return put_be(sink, 0xDD, n, 4);
}

bool write_map_header(Sink& sink, std::uint32_t n) {
  if (n < 16) return sink.put(static_cast<std::uint8_t>(0x80 | n));
  if (n <= 0xFFFF) return put_be(sink, 0xDE, n, 2);
  return put_be(sink, 0xDF, n, 4);
}

bool write_ext(Sink& sink, std::int8_t type, std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  bool ok;
  // Sizes 1, 2, 4, 8 and 16 use the fixext markers with no length byte. Other sizes write a
  // length, so 3 bytes give C7 03, and 0 bytes also take C7 00.
  switch (n) {
    case 1: ok = sink.put(0xD4); break;
    case 2: ok = sink.put(0xD5); break;
    case 4: ok = sink.put(0xD6); break;
    case 8: ok = sink.put(0xD7); break;
    case 16: ok = sink.put(0xD8); break;
    default:
      if (n <= 0xFF) ok = put_be(sink, 0xC7, n, 1);
      else if (n <= 0xFFFF) ok = put_be(sink, 0xC8, n, 2);
      else ok = put_be(sink, 0xC9, n, 4);
  }
  // The type byte comes after the header and before the data.
  return ok && sink.put(static_cast<std::uint8_t>(type)) && sink.write(data);
}

}  // namespace brenn::common::msgpack

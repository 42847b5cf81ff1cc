#include "mirk/crypto/framing.hpp"

#include <cstring>
#include <limits>

namespace mirk::crypto::framing {

bool Writer::put(std::uint8_t byte) {
  if (remaining() < 1) return false;
  area_[len_++] = byte;
  return true;
}

bool Writer::put(std::span<const std::uint8_t> bytes) {
  if (remaining() < bytes.size()) return false;
  if (!bytes.empty()) std::memcpy(area_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return true;
}

bool Writer::skip(std::size_t n) {
  if (remaining() < n) return false;
  len_ += n;
  return true;
}

bool Writer::put_uint32(std::uint32_t v) {
  const std::uint8_t b[5] = {0xCE, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return put(b);
}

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

std::optional<std::uint64_t> Reader::read_be(std::size_t n) {
  if (remaining() < n) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += n;
  return v;
}

std::optional<Reader::Int> Reader::read_int() {
  const std::size_t start = pos_;
  const auto marker = peek();
  if (!marker) return std::nullopt;
  const std::uint8_t m = *marker;
  if (m < 0x80) {
    ++pos_;
    return Int{false, m};
  }
  if (m >= 0xE0) {
    ++pos_;
    return Int{true, 0};
  }
  std::size_t width = 0;
  switch (m) {
    case 0xCC: case 0xD0: width = 1; break;
    case 0xCD: case 0xD1: width = 2; break;
    case 0xCE: case 0xD2: width = 4; break;
    case 0xCF: case 0xD3: width = 8; break;
    default: return std::nullopt;
  }
  ++pos_;
  const auto raw = read_be(width);
  if (!raw) {
    pos_ = start;
    return std::nullopt;
  }
  if (m >= 0xD0) {  // signed forms: negative when the top bit of the field is set
    const bool negative = ((*raw >> (8 * width - 1)) & 1) != 0;
    return Int{negative, negative ? 0 : *raw};
  }
  return Int{false, *raw};
}

std::optional<std::uint32_t> Reader::read_u32() {
  const std::size_t start = pos_;
  const auto v = read_int();
  if (!v || v->negative || v->value > std::numeric_limits<std::uint32_t>::max()) {
    pos_ = start;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v->value);
}

std::optional<std::uint64_t> Reader::read_non_negative() {
  const std::size_t start = pos_;
  const auto v = read_int();
  if (!v || v->negative) {
    pos_ = start;
    return std::nullopt;
  }
  return v->value;
}

bool Reader::read_i64_range() {
  const std::size_t start = pos_;
  const auto v = read_int();
  if (!v || (!v->negative && v->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    pos_ = start;
    return false;
  }
  return true;
}

std::optional<std::uint32_t> Reader::read_bin_header() {
  const std::size_t start = pos_;
  const auto m = peek();
  if (!m) return std::nullopt;
  std::size_t width = 0;
  if (*m == 0xC4) width = 1;
  else if (*m == 0xC5) width = 2;
  else if (*m == 0xC6) width = 4;
  else return std::nullopt;
  ++pos_;
  const auto n = read_be(width);
  if (!n) {
    pos_ = start;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> Reader::read_array_header() {
  const std::size_t start = pos_;
  const auto m = peek();
  if (!m) return std::nullopt;
  if ((*m & 0xF0) == 0x90) {
    ++pos_;
    return static_cast<std::uint32_t>(*m & 0x0F);
  }
  std::size_t width = 0;
  if (*m == 0xDC) width = 2;
  else if (*m == 0xDD) width = 4;
  else return std::nullopt;
  ++pos_;
  const auto n = read_be(width);
  if (!n) {
    pos_ = start;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> Reader::read_map_header() {
  const std::size_t start = pos_;
  const auto m = peek();
  if (!m) return std::nullopt;
  if ((*m & 0xF0) == 0x80) {
    ++pos_;
    return static_cast<std::uint32_t>(*m & 0x0F);
  }
  std::size_t width = 0;
  if (*m == 0xDE) width = 2;
  else if (*m == 0xDF) width = 4;
  else return std::nullopt;
  ++pos_;
  const auto n = read_be(width);
  if (!n) {
    pos_ = start;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

bool Reader::skip_values(std::uint64_t count) {
  const std::size_t start = pos_;
  auto fail = [&] {
    pos_ = start;
    return false;
  };
  while (count > 0) {
    // Every pending value takes at least one byte; more pending values than bytes cannot complete.
    if (count > remaining()) return fail();
    --count;
    const std::uint8_t m = bytes_[pos_++];
    std::uint64_t data = 0;        // fixed data bytes after the marker
    std::size_t len_width = 0;     // width of a length field (str, bin, ext)
    std::uint64_t extra = 0;       // extra fixed bytes after a length field (ext type byte)
    std::size_t count_width = 0;   // width of an array or map count
    std::uint64_t per_item = 1;    // values per counted item (2 for maps)
    if (m <= 0x7F || m >= 0xE0) {
      continue;
    } else if ((m & 0xF0) == 0x80) {
      count += 2ull * (m & 0x0F);
      continue;
    } else if ((m & 0xF0) == 0x90) {
      count += (m & 0x0F);
      continue;
    } else if ((m & 0xE0) == 0xA0) {
      data = m & 0x1F;
    } else {
      switch (m) {
        case 0xC0: case 0xC2: case 0xC3: break;
        case 0xC1: return fail();
        case 0xC4: case 0xD9: len_width = 1; break;
        case 0xC5: case 0xDA: len_width = 2; break;
        case 0xC6: case 0xDB: len_width = 4; break;
        case 0xC7: len_width = 1; extra = 1; break;
        case 0xC8: len_width = 2; extra = 1; break;
        case 0xC9: len_width = 4; extra = 1; break;
        case 0xCA: data = 4; break;
        case 0xCB: data = 8; break;
        case 0xCC: case 0xD0: data = 1; break;
        case 0xCD: case 0xD1: data = 2; break;
        case 0xCE: case 0xD2: data = 4; break;
        case 0xCF: case 0xD3: data = 8; break;
        case 0xD4: data = 2; break;
        case 0xD5: data = 3; break;
        case 0xD6: data = 5; break;
        case 0xD7: data = 9; break;
        case 0xD8: data = 17; break;
        case 0xDC: count_width = 2; break;
        case 0xDD: count_width = 4; break;
        case 0xDE: count_width = 2; per_item = 2; break;
        case 0xDF: count_width = 4; per_item = 2; break;
        default: return fail();
      }
    }
    if (len_width != 0) {
      const auto n = read_be(len_width);
      if (!n) return fail();
      data = *n + extra;
    }
    if (count_width != 0) {
      const auto n = read_be(count_width);
      if (!n) return fail();
      count += *n * per_item;
      continue;
    }
    if (remaining() < data) return fail();
    pos_ += static_cast<std::size_t>(data);
  }
  return true;
}

}  // namespace mirk::crypto::framing

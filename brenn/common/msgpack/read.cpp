#include "brenn/common/msgpack/read.hpp"

#include <limits>
#include <optional>

namespace brenn::common::msgpack {

namespace {

std::uint64_t be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

base::Result<std::uint64_t, ReadError> read_be(Cursor& c, std::size_t n) {
  if (c.remaining() < n) return base::Err{ReadError::data_eof()};
  return be(c.take(n));
}

// Reads a header of one marker family (fix range plus 16- and 32-bit forms).
base::Result<std::uint32_t, ReadError> read_header(Cursor& c, std::uint8_t fix_lo, std::uint8_t fix_hi,
                                                   std::uint8_t m16, std::uint8_t m32) {
  if (c.empty()) return base::Err{ReadError::marker_eof()};
  const std::uint8_t m = c.take_byte();
  if (m >= fix_lo && m <= fix_hi) return static_cast<std::uint32_t>(m - fix_lo);
  if (m == m16) {
    JORV_TRY(auto v, read_be(c, 2));
    return static_cast<std::uint32_t>(v);
  }
  if (m == m32) {
    JORV_TRY(auto v, read_be(c, 4));
    return static_cast<std::uint32_t>(v);
  }
  return base::Err{ReadError::type_mismatch()};
}

}  // namespace

base::Result<Integer, ReadError> read_integer(Cursor& c) {
  if (c.empty()) return base::Err{ReadError::marker_eof()};
  return read_integer_after(c, c.take_byte());
}

base::Result<Integer, ReadError> read_integer_after(Cursor& c, std::uint8_t m) {
  if (m <= 0x7F) return Integer{false, m};
  if (m >= 0xE0) return Integer{true, static_cast<std::uint64_t>(std::int64_t{m} - 256)};  // negative fixint
  std::size_t n;
  bool is_signed;
  switch (m) {
    case 0xCC: n = 1; is_signed = false; break;
    case 0xCD: n = 2; is_signed = false; break;
    case 0xCE: n = 4; is_signed = false; break;
    case 0xCF: n = 8; is_signed = false; break;
    case 0xD0: n = 1; is_signed = true; break;
    case 0xD1: n = 2; is_signed = true; break;
    case 0xD2: n = 4; is_signed = true; break;
    case 0xD3: n = 8; is_signed = true; break;
    default: return base::Err{ReadError::type_mismatch()};
  }
  JORV_TRY(std::uint64_t raw, read_be(c, n));
  if (!is_signed) return Integer{false, raw};
  // Sign-extends the n-byte two's complement value (right shifts of negative values are arithmetic).
  const unsigned shift = 64 - 8 * static_cast<unsigned>(n);
  const std::int64_t value = static_cast<std::int64_t>(raw << shift) >> shift;
  return Integer{value < 0, static_cast<std::uint64_t>(value)};
}

base::Result<std::uint64_t, ReadError> read_u64(Cursor& c) {
  JORV_TRY(auto v, read_integer(c));
  if (v.negative) return base::Err{ReadError::out_of_range()};
  return v.bits;
}

base::Result<std::uint32_t, ReadError> read_u32(Cursor& c) {
  JORV_TRY(auto v, read_u64(c));
  if (v > std::numeric_limits<std::uint32_t>::max()) return base::Err{ReadError::out_of_range()};
  return static_cast<std::uint32_t>(v);
}

base::Result<std::uint8_t, ReadError> read_u8(Cursor& c) {
  JORV_TRY(auto v, read_u64(c));
  if (v > 0xFF) return base::Err{ReadError::out_of_range()};
  return static_cast<std::uint8_t>(v);
}

base::Result<std::int32_t, ReadError> read_i32(Cursor& c) {
  JORV_TRY(auto v, read_integer(c));
  const std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (!v.negative && v.bits > static_cast<std::uint64_t>(hi)) return base::Err{ReadError::out_of_range()};
  if (v.negative && v.as_i64() < lo) return base::Err{ReadError::out_of_range()};
  return static_cast<std::int32_t>(v.as_i64());
}

base::Result<std::uint32_t, ReadError> read_array_header(Cursor& c) { return read_header(c, 0x90, 0x9F, 0xDC, 0xDD); }
base::Result<std::uint32_t, ReadError> read_map_header(Cursor& c) { return read_header(c, 0x80, 0x8F, 0xDE, 0xDF); }

base::Result<std::uint32_t, ReadError> read_bin_header(Cursor& c) {
  if (c.empty()) return base::Err{ReadError::marker_eof()};
  const std::uint8_t m = c.take_byte();
  std::size_t n;
  switch (m) {
    case 0xC4: n = 1; break;
    case 0xC5: n = 2; break;
    case 0xC6: n = 4; break;
    default: return base::Err{ReadError::type_mismatch()};
  }
  JORV_TRY(auto v, read_be(c, n));
  return static_cast<std::uint32_t>(v);
}

base::Result<bool, ReadError> read_bool(Cursor& c) {
  if (c.empty()) return base::Err{ReadError::marker_eof()};
  const std::uint8_t m = c.take_byte();
  if (m == 0xC2) return false;
  if (m == 0xC3) return true;
  return base::Err{ReadError::type_mismatch()};
}

base::Result<std::size_t, ReadError> skip_msgpack_value(std::span<const std::uint8_t> bytes, std::size_t start) {
  MeasureState state{start, 1};
  return resume_skip(bytes, state);
}

base::Result<std::size_t, ReadError> resume_skip(std::span<const std::uint8_t> bytes, MeasureState& state) {
  auto end = walk_values(bytes, state);
  if (end.ok()) return end.value();
  switch (end.error()) {
    case WalkStop::MarkerEnd: return base::Err{ReadError::marker_eof()};
    case WalkStop::DataEnd: return base::Err{ReadError::data_eof()};
    case WalkStop::Reserved: return base::Err{ReadError{ReadErrorKind::DataRead, IoError::InvalidData}};
    case WalkStop::TooLong:
    case WalkStop::BodyEnd:   // not checked here
    case WalkStop::TooDeep: break;  // no limit here
  }
  return base::Err{ReadError{ReadErrorKind::DataRead, IoError::InvalidInput}};
}

base::Result<std::size_t, WalkStop> walk_values(std::span<const std::uint8_t> bytes, MeasureState& state,
                                                const WalkLimits& limits) {
  const std::size_t size = bytes.size();
  std::size_t& pos = state.pos;
  std::uint64_t& pending = state.pending;
  std::vector<std::uint64_t>& open = state.open;
  const bool track_depth = limits.depth != WalkLimits::kUnlimited;

  // Reads an n-byte big-endian length field at pos; it must lie within the bytes.
  auto field = [&](std::size_t n, std::uint64_t& out) -> bool {
    if (pos > size || size - pos < n) return false;
    out = be(bytes.subspan(pos, n));
    pos += n;
    return true;
  };
  // Steps over n bytes of contents; `within` says whether they must lie within the bytes.
  auto advance = [&](std::uint64_t n, WalkStop past_end) -> std::optional<WalkStop> {
    if (limits.contents_within) {
      if (pos > size || n > size - pos) return past_end;
    } else if (n > std::numeric_limits<std::size_t>::max() - pos) {
      return WalkStop::TooLong;
    }
    pos += static_cast<std::size_t>(n);
    return std::nullopt;
  };
  // A container of n values opens below the current one.
  auto enter = [&](std::uint64_t n) -> std::optional<WalkStop> {
    if (track_depth && open.size() >= limits.depth) return WalkStop::TooDeep;
    if (n > std::numeric_limits<std::uint64_t>::max() - pending) return WalkStop::TooLong;
    if (track_depth) open.push_back(pending);
    pending += n;
    return std::nullopt;
  };

  while (true) {
    while (!open.empty() && open.back() == pending) open.pop_back();  // containers done
    if (pending == 0) return pos;
    if (pos >= size) return base::Err{WalkStop::MarkerEnd};
    const std::size_t marker_pos = pos;
    const std::uint8_t m = bytes[pos++];
    --pending;
    std::optional<WalkStop> stop;
    if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) {
      // nothing more
    } else if (m <= 0x8F) {
      stop = enter(2ull * (m & 0x0F));
    } else if (m <= 0x9F) {
      stop = enter(m & 0x0F);
    } else if (m <= 0xBF) {
      stop = advance(m & 0x1F, WalkStop::BodyEnd);
    } else {
      std::size_t width = 0;  // length field width
      std::size_t fixed = 0;  // bytes of a number, no length field
      std::size_t ext = 0;    // an extension's type byte and its fixed data
      int container = 0;      // 1 array, 2 map
      switch (m) {
        case 0xC1: return base::Err{WalkStop::Reserved};
        case 0xC4: case 0xD9: width = 1; break;
        case 0xC5: case 0xDA: width = 2; break;
        case 0xC6: case 0xDB: width = 4; break;
        case 0xC7: width = 1; ext = 1; break;
        case 0xC8: width = 2; ext = 1; break;
        case 0xC9: width = 4; ext = 1; break;
        case 0xCC: case 0xD0: fixed = 1; break;
        case 0xCD: case 0xD1: fixed = 2; break;
        case 0xCA: case 0xCE: case 0xD2: fixed = 4; break;
        case 0xCB: case 0xCF: case 0xD3: fixed = 8; break;
        case 0xD4: ext = 2; break;
        case 0xD5: ext = 3; break;
        case 0xD6: ext = 5; break;
        case 0xD7: ext = 9; break;
        case 0xD8: ext = 17; break;
        case 0xDC: width = 2; container = 1; break;
        case 0xDD: width = 4; container = 1; break;
        case 0xDE: width = 2; container = 2; break;
        case 0xDF: width = 4; container = 2; break;
        default: break;
      }
      std::uint64_t len = 0;
      if (width > 0 && !field(width, len)) {
        // Cut off by the end: the walk resumes at this marker once more bytes are there.
        pos = marker_pos;
        ++pending;
        return base::Err{WalkStop::DataEnd};
      }
      if (container == 1) {
        stop = enter(len);
      } else if (container == 2) {
        stop = enter(2 * len);
      } else if (ext > 0) {
        // An extension value counts as one level while it is read.
        if (track_depth && open.size() >= limits.depth) return base::Err{WalkStop::TooDeep};
        stop = advance(len + ext, WalkStop::BodyEnd);
      } else if (width > 0) {
        stop = advance(len, WalkStop::BodyEnd);
      } else {
        stop = advance(fixed, WalkStop::DataEnd);
      }
    }
    if (stop) return base::Err{*stop};
  }
}

}  // namespace brenn::common::msgpack

#include "brenn/common/msgpack/read.hpp"

#include <limits>
#include <optional>

namespace brenn::common::msgpack {

namespace {

// Reads the header of one family: its marker (consumed even when it is another family's) and its length or
// count.
base::Result<std::uint32_t, ReadError> read_header(Cursor& c, Family expected) {
  if (c.empty()) return base::Err{ReadError::marker_eof()};
  const std::uint8_t m = c.take_byte();
  if (family(m) != expected) return base::Err{ReadError::type_mismatch()};
  const auto length = read_length(c, m);
  if (!length) return base::Err{ReadError::data_eof()};
  return static_cast<std::uint32_t>(*length);
}

}  // namespace

base::Result<Integer, ReadError> read_integer(Cursor& c) {
  if (c.empty()) return base::Err{ReadError::marker_eof()};
  return read_integer_after(c, c.take_byte());
}

base::Result<Integer, ReadError> read_integer_after(Cursor& c, std::uint8_t m) {
  const Marker& k = marker(m);
  if (k.family == Family::Uint) {
    const auto bits = read_number(c, m, k);
    if (!bits) return base::Err{ReadError::data_eof()};
    return Integer{false, *bits};
  }
  if (k.family != Family::Int) return base::Err{ReadError::type_mismatch()};
  const auto bits = read_number(c, m, k);
  if (!bits) return base::Err{ReadError::data_eof()};
  return Integer{static_cast<std::int64_t>(*bits) < 0, *bits};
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

base::Result<std::uint32_t, ReadError> read_array_header(Cursor& c) { return read_header(c, Family::Array); }
base::Result<std::uint32_t, ReadError> read_map_header(Cursor& c) { return read_header(c, Family::Map); }
base::Result<std::uint32_t, ReadError> read_bin_header(Cursor& c) { return read_header(c, Family::Bin); }

base::Result<bool, ReadError> read_bool(Cursor& c) {
  if (c.empty()) return base::Err{ReadError::marker_eof()};
  const std::uint8_t m = c.take_byte();
  if (family(m) != Family::Bool) return base::Err{ReadError::type_mismatch()};
  return marker(m).inline_length != 0;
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
    case WalkStop::TooDeep:   // no limit here
    case WalkStop::Refused: break;  // no visitor here
  }
  return base::Err{ReadError{ReadErrorKind::DataRead, IoError::InvalidInput}};
}

base::Result<std::size_t, WalkStop> walk_values(std::span<const std::uint8_t> bytes, MeasureState& state,
                                                const WalkLimits& limits) {
  const std::size_t size = bytes.size();
  std::size_t& pos = state.pos;
  std::uint64_t& pending = state.pending;
  std::vector<std::uint64_t>& open = state.open;
  std::vector<bool>& maps = state.maps;
  const bool track_open =
      limits.depth != WalkLimits::kUnlimited || limits.levels != WalkLimits::kUnlimited || limits.on_key != nullptr;

  // Reads the n-byte big-endian length field at pos; it must lie within the bytes.
  auto field = [&](std::size_t n, std::uint64_t& out) -> bool {
    if (pos > size || size - pos < n) return false;
    out = big_endian(bytes.data() + pos, n);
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
  auto enter = [&](std::uint64_t n, bool map) -> std::optional<WalkStop> {
    if (track_open && open.size() >= limits.depth) return WalkStop::TooDeep;
    if (n > std::numeric_limits<std::uint64_t>::max() - pending) return WalkStop::TooLong;
    if (track_open) {
      open.push_back(pending);
      maps.push_back(map);
    }
    pending += n;
    return std::nullopt;
  };

  while (true) {
    while (!open.empty() && open.back() == pending) {  // containers done
      open.pop_back();
      maps.pop_back();
    }
    if (pending == 0) return pos;
    if (open.size() >= limits.levels) return base::Err{WalkStop::TooDeep};
    if (pos >= size) return base::Err{WalkStop::MarkerEnd};
    // A map's values still to come, its keys among them, are even in number before each key.
    if (limits.on_key != nullptr && !open.empty() && maps.back() && (pending - open.back()) % 2 == 0) {
      const KeyVisit visit = (*limits.on_key)(pos);
      if (visit.then == KeyVisit::Then::Refuse) return base::Err{WalkStop::Refused};
      if (visit.then == KeyVisit::Then::SkipTo) {
        state.marker = pos;
        pos = visit.end;
        --pending;
        continue;
      }
    }
    const std::size_t marker_pos = pos;
    state.marker = pos;
    const std::uint8_t m = bytes[pos++];
    --pending;
    const Marker& k = marker(m);
    std::optional<WalkStop> stop;
    switch (k.family) {
      case Family::Nil:
      case Family::Bool: break;
      case Family::Reserved: return base::Err{WalkStop::Reserved};
      case Family::Uint:
      case Family::Int:
      case Family::Float32:
      case Family::Float64: stop = advance(k.fixed, WalkStop::DataEnd); break;
      case Family::Str:
      case Family::Bin:
      case Family::Ext:
      case Family::Array:
      case Family::Map: {
        std::uint64_t len = k.inline_length;
        if (k.width > 0 && !field(k.width, len)) {
          // Cut off by the end: the walk resumes at this marker once more bytes are there.
          pos = marker_pos;
          ++pending;
          return base::Err{WalkStop::DataEnd};
        }
        if (k.family == Family::Array) {
          stop = enter(len, false);
        } else if (k.family == Family::Map) {
          stop = enter(2 * len, true);
        } else if (k.family == Family::Ext) {
          // An extension value counts as one level while it is read; its type byte comes before the data.
          if (track_open && open.size() >= limits.depth) return base::Err{WalkStop::TooDeep};
          stop = advance(len + 1, WalkStop::BodyEnd);
        } else {
          stop = advance(len, WalkStop::BodyEnd);
        }
        break;
      }
    }
    if (stop) return base::Err{*stop};
  }
}

}  // namespace brenn::common::msgpack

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

namespace {

// One walk over MessagePack values (walk_values): each step takes one marker, or lets a visitor of keys
// read a key, and counts the values still to walk.
class Walk {
 public:
  Walk(std::span<const std::uint8_t> bytes, MeasureState& state, const WalkLimits& limits)
      : bytes_(bytes), state_(state), limits_(limits),
        track_open_(limits.depth != WalkLimits::kUnlimited || limits.levels != WalkLimits::kUnlimited ||
                    limits.on_key != nullptr) {}

  base::Result<std::size_t, WalkStop> run() {
    while (true) {
      while (!state_.open.empty() && state_.open.back() == state_.pending) {  // containers done
        state_.open.pop_back();
        state_.maps.pop_back();
      }
      if (state_.pending == 0) return state_.pos;
      if (state_.open.size() >= limits_.levels) return base::Err{WalkStop::TooDeep};
      if (state_.pos >= bytes_.size()) return base::Err{WalkStop::MarkerEnd};
      if (const std::optional<WalkStop> stop = at_key() ? visit_key() : step()) return base::Err{*stop};
    }
  }

 private:
  // Whether the next value is a map's key: a map's values still to come, its keys among them, are even in
  // number before each key.
  bool at_key() const {
    return limits_.on_key != nullptr && !state_.open.empty() && state_.maps.back() &&
           (state_.pending - state_.open.back()) % 2 == 0;
  }
  std::optional<WalkStop> visit_key() {
    const KeyVisit visit = (*limits_.on_key)(state_.pos);
    if (visit.then == KeyVisit::Then::Refuse) return WalkStop::Refused;
    if (visit.then == KeyVisit::Then::Walk) return step();
    state_.marker = state_.pos;
    state_.pos = visit.end;
    --state_.pending;
    return std::nullopt;
  }

  // Takes the marker at pos and steps over its value's own bytes (a container's values are counted). Each
  // step below says why the walk stops, or nothing when it goes on.
  std::optional<WalkStop> step() {
    const std::size_t marker_pos = state_.pos;
    state_.marker = state_.pos;
    const std::uint8_t m = bytes_[state_.pos++];
    --state_.pending;
    const Marker& k = marker(m);
    switch (k.family) {
      case Family::Nil:
      case Family::Bool: return std::nullopt;
      case Family::Reserved: return WalkStop::Reserved;
      case Family::Uint:
      case Family::Int:
      case Family::Float32:
      case Family::Float64: return advance(k.fixed, WalkStop::DataEnd);
      case Family::Str:
      case Family::Bin:
      case Family::Ext:
      case Family::Array:
      case Family::Map: break;
    }
    std::uint64_t len = k.inline_length;
    if (k.width > 0 && !field(k.width, len)) {
      // Cut off by the end: the walk resumes at this marker once more bytes are there.
      state_.pos = marker_pos;
      ++state_.pending;
      return WalkStop::DataEnd;
    }
    switch (k.family) {
      case Family::Array: return enter(len, false);
      case Family::Map: return enter(2 * len, true);
      case Family::Ext:
        // An extension value counts as one level while it is read; its type byte comes before the data.
        if (track_open_ && state_.open.size() >= limits_.depth) return WalkStop::TooDeep;
        return advance(len + 1, WalkStop::BodyEnd);
      default: return advance(len, WalkStop::BodyEnd);
    }
  }

  // Reads the n-byte big-endian length field at pos; it must lie within the bytes.
  bool field(std::size_t n, std::uint64_t& out) {
    if (state_.pos > bytes_.size() || bytes_.size() - state_.pos < n) return false;
    out = big_endian(bytes_.data() + state_.pos, n);
    state_.pos += n;
    return true;
  }
  // Steps over n bytes of contents; with `contents_within` they must lie within the bytes.
  std::optional<WalkStop> advance(std::uint64_t n, WalkStop past_end) {
    const std::size_t pos = state_.pos;
    if (limits_.contents_within) {
      if (pos > bytes_.size() || n > bytes_.size() - pos) return past_end;
    } else if (n > std::numeric_limits<std::size_t>::max() - pos) {
      return WalkStop::TooLong;
    }
    state_.pos += static_cast<std::size_t>(n);
    return std::nullopt;
  }
  // A container of n values opens below the current one.
  std::optional<WalkStop> enter(std::uint64_t n, bool map) {
    if (track_open_ && state_.open.size() >= limits_.depth) return WalkStop::TooDeep;
    if (n > std::numeric_limits<std::uint64_t>::max() - state_.pending) return WalkStop::TooLong;
    if (track_open_) {
      state_.open.push_back(state_.pending);
      state_.maps.push_back(map);
    }
    state_.pending += n;
    return std::nullopt;
  }

  std::span<const std::uint8_t> bytes_;
  MeasureState& state_;
  const WalkLimits& limits_;
  const bool track_open_;
};

}  // namespace

base::Result<std::size_t, WalkStop> walk_values(std::span<const std::uint8_t> bytes, MeasureState& state,
                                                const WalkLimits& limits) {
  return Walk(bytes, state, limits).run();
}

}  // namespace brenn::common::msgpack

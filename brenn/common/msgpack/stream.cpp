#include "brenn/common/msgpack/stream.hpp"

#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/write.hpp"

#include <utility>

namespace brenn::common::msgpack {

std::string StreamReadError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, IoError>) return std::string(msgpack::display(e));
        else if constexpr (std::is_same_v<T, ReadError>) return std::string(e.display());
        else if constexpr (std::is_same_v<T, SocketLengthError>) return std::string(e.error.display());
        else if constexpr (std::is_same_v<T, MessagePackDecodeError>) return e.display();
        else if (e.skip_announced > 0)
          return "MessagePack value announcing " + std::to_string(e.skip_announced) +
                 " bytes, more than a room skips (" + std::to_string(kMaxSkippedBytes) + " bytes)";
        else return "MessagePack frame larger than " + std::to_string(kMaxFrameSize) + " bytes";
      },
      error);
}

std::string StreamEncodeError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, IoError>) return std::string(msgpack::display(e));
        else return e.display();
      },
      error);
}

namespace {

// Whether a walk that stopped can no longer end within the frame limit: the bytes already stepped over
// reach it, or the values still to walk, each at least one byte, cannot fit in what it leaves. The last one
// refuses a count like an array of 2^32 at once, instead of taking every later message as one of its
// elements until the limit's worth has arrived. It is asked first at every stop, so the answer does not
// depend on how the bytes were cut into pieces: a walk over more bytes may stop later, at a malformed
// element, but never with less to walk.
bool cannot_fit(const MeasureState& state) {
  return state.pos > kMaxFrameSize || state.pending > kMaxFrameSize - state.pos;
}

// Resumes the walk of the frame at the front of `bytes` from `state`: the frame's length, nothing while
// it is incomplete, or the error. `state` is left at the stop while the frame is incomplete and set back
// to the start otherwise; `walked` grows by the bytes this call stepped over.
base::Result<std::optional<std::size_t>, StreamReadError> resume_frame(std::span<const std::uint8_t> bytes,
                                                                       MeasureState& state, std::uint64_t& walked) {
  using Out = std::optional<std::size_t>;
  const std::size_t from = state.pos;
  auto end = resume_skip(bytes, state);
  walked += state.pos - from;
  if (!end.ok()) {
    const bool wait = end.error().cause == IoError::UnexpectedEof;
    const bool too_large = cannot_fit(state) || (wait && bytes.size() >= kMaxFrameSize);
    if (wait && !too_large) return Out{};
    state = MeasureState{};  // a later call walks from the start again and fails the same way
    if (too_large) return base::Err{StreamReadError{FrameTooLarge{}}};
    return base::Err{StreamReadError{end.error()}};
  }
  const std::size_t n = end.value();
  if (n > kMaxFrameSize) {
    state = MeasureState{};
    return base::Err{StreamReadError{FrameTooLarge{}}};
  }
  // Complete except for bytes the walk stepped over: wait for them, walking nothing again.
  if (n > bytes.size()) return Out{};
  state = MeasureState{};
  return Out{n};
}

// Removes the first n bytes of the buffer and returns them; a buffer holding just the frame is handed on
// whole, not copied.
std::vector<std::uint8_t> cut_front(std::vector<std::uint8_t>& buffer, std::size_t n) {
  if (n == buffer.size()) return std::exchange(buffer, {});
  const auto cut = buffer.begin() + static_cast<std::ptrdiff_t>(n);
  if (n >= buffer.size() - n) {
    // The frame is the larger part: it keeps the buffer's block and the rest is copied, so that a big frame
    // is neither copied nor left behind in the buffer's block (its pages stay in use for as long as the
    // stream is read).
    std::vector<std::uint8_t> rest(cut, buffer.end());
    buffer.resize(n);
    return std::exchange(buffer, std::move(rest));
  }
  std::vector<std::uint8_t> frame(buffer.begin(), cut);
  buffer.erase(buffer.begin(), cut);
  return frame;
}

}  // namespace

base::Result<std::optional<std::size_t>, StreamReadError> measure_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::optional<std::size_t>{};
  MeasureState state;
  std::uint64_t walked = 0;
  return resume_frame(bytes, state, walked);
}

base::Result<std::optional<std::vector<std::uint8_t>>, StreamReadError> read_msgpack_frame(
    std::vector<std::uint8_t>& buffer) {
  FrameReader reader;
  return reader.next(buffer);
}

base::Result<std::optional<std::vector<std::uint8_t>>, StreamReadError> FrameReader::next(
    std::vector<std::uint8_t>& buffer) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (skipping_) {
    JORV_TRY(bool ended, skip(buffer));
    if (!ended) return Out{};
  }
  if (buffer.empty()) return Out{};
  const MeasureState before = state_;
  const std::uint64_t walked_before = walked_;
  auto length = resume_frame(buffer, state_, walked_);
  if (!length.ok() && skip_oversized_ && std::holds_alternative<FrameTooLarge>(length.error().error)) {
    // The skip walks on from where this call began: a stop at a malformed value fails there again.
    state_ = before;
    walked_ = walked_before;
    skipping_ = true;
    JORV_TRY(bool ended, skip(buffer));
    if (!ended) return Out{};
    return next(buffer);
  }
  if (!length.ok()) return base::Err{std::move(length).error()};
  if (!length.value()) return Out{};
  return Out{cut_front(buffer, *length.value())};
}

base::Result<bool, StreamReadError> FrameReader::skip(std::vector<std::uint8_t>& buffer) {
  const std::size_t from = state_.pos;
  auto end = resume_skip(buffer, state_);
  walked_ += state_.pos > from ? state_.pos - from : 0;
  // Only bytes are skipped: a value that announces more values than a frame could hold would take every
  // later value as one of its own (the undecodable stream of cannot_fit).
  const bool endless = state_.pending > kMaxFrameSize;
  // Nor does a skip step over more than kMaxSkippedBytes: a length of 4 GiB in a small frame would take
  // every later value as its contents. The walk has stepped over each length already, within the buffer or
  // not.
  // The least the value can take: what the walk stepped over and a byte for each value still to come.
  const std::uint64_t announced = skip_dropped_ + state_.pos;
  const bool too_long = announced > kMaxSkippedBytes || state_.pending > kMaxSkippedBytes - announced;
  const std::uint64_t least = announced + std::min(state_.pending, kMaxSkippedBytes);
  if (endless || too_long || (!end.ok() && end.error().cause != IoError::UnexpectedEof)) {
    state_ = MeasureState{};
    skipping_ = false;
    skip_dropped_ = 0;
    if (endless) return base::Err{StreamReadError{FrameTooLarge{}}};
    if (too_long) return base::Err{StreamReadError{FrameTooLarge{least}}};
    return base::Err{StreamReadError{end.error()}};
  }
  // Everything walked is dropped; the walk's position moves with the front of the buffer.
  const std::size_t dropped = std::min(state_.pos, buffer.size());
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(dropped));
  state_.pos -= dropped;
  skip_dropped_ += dropped;
  if (!end.ok() || state_.pos > 0) return false;  // more of it to come
  state_ = MeasureState{};
  skipping_ = false;
  skip_dropped_ = 0;
  ++skipped_;
  return true;
}

base::Result<std::optional<SocketItem>, StreamReadError> next_socket_item(SocketReadState& state,
                                                                          std::span<const std::uint8_t> bytes) {
  if (state.expected > 0) {
    if (bytes.empty()) return std::optional<SocketItem>{};
    const std::size_t n = state.expected < bytes.size() ? static_cast<std::size_t>(state.expected) : bytes.size();
    state.expected -= n;
    return std::optional<SocketItem>{SocketItem{SocketItem::Kind::Chunk, 0, bytes.first(n), n}};
  }
  if (bytes.empty()) return std::optional<SocketItem>{};
  const std::uint8_t m = bytes[0];
  const bool integer = m <= 0x7F || m >= 0xE0 || (m >= 0xCC && m <= 0xCF) || (m >= 0xD0 && m <= 0xD3);
  if (!integer) return base::Err{StreamReadError{SocketLengthError{ReadError::type_mismatch(), m}}};
  Cursor cursor(bytes);
  auto value = read_integer(cursor);
  if (!value.ok()) return std::optional<SocketItem>{};  // only the data bytes can be missing here
  if (value.value().negative) return base::Err{StreamReadError{SocketLengthError{ReadError::out_of_range(), m}}};
  state.expected = value.value().bits;
  return std::optional<SocketItem>{
      SocketItem{SocketItem::Kind::Length, value.value().bits, {}, bytes.size() - cursor.remaining()}};
}

base::Result<std::optional<OwnedSocketItem>, StreamReadError> read_socket_item(SocketReadState& state,
                                                                               std::vector<std::uint8_t>& buffer) {
  JORV_TRY(auto item, next_socket_item(state, buffer));
  if (!item) return std::optional<OwnedSocketItem>{};
  OwnedSocketItem out{item->kind, item->length, {}};
  if (item->kind == SocketItem::Kind::Chunk) out.chunk.assign(item->chunk.begin(), item->chunk.end());
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(item->consumed));
  return std::optional<OwnedSocketItem>{std::move(out)};
}

void write_socket_length(std::vector<std::uint8_t>& buffer, std::uint64_t length) {
  Sink sink(buffer);
  write_uint(sink, length);
}

void write_socket_item(const OwnedSocketItem& item, std::vector<std::uint8_t>& buffer) {
  if (item.kind == SocketItem::Kind::Length) write_socket_length(buffer, item.length);
  else write_socket_chunk(buffer, item.chunk);
}

void write_socket_chunk(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes) {
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

}  // namespace brenn::common::msgpack

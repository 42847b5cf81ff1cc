#include "brenn/common/msgpack/stream.hpp"

#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/write.hpp"

namespace brenn::common::msgpack {

std::string StreamReadError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, IoError>) return std::string(msgpack::display(e));
        else if constexpr (std::is_same_v<T, ReadError>) return std::string(e.display());
        else if constexpr (std::is_same_v<T, SocketLengthError>) return std::string(e.error.display());
        else if constexpr (std::is_same_v<T, MessagePackDecodeError>) return e.display();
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

Result<std::optional<std::size_t>, StreamReadError> measure_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::optional<std::size_t>{};
  MeasureState state;
  auto end = resume_skip(bytes, state);
  if (!end.ok()) {
    if (end.error().cause == IoError::UnexpectedEof) {
      // Still incomplete: too large once the buffered bytes, or the bytes the walk already stepped over,
      // reach the limit.
      if (bytes.size() >= kMaxFrameSize || state.pos > kMaxFrameSize) return Err{StreamReadError{FrameTooLarge{}}};
      return std::optional<std::size_t>{};
    }
    return Err{StreamReadError{end.error()}};
  }
  const std::size_t n = end.value();
  if (n > kMaxFrameSize) return Err{StreamReadError{FrameTooLarge{}}};
  if (n > bytes.size()) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{n};
}

Result<std::optional<std::vector<std::uint8_t>>, StreamReadError> read_msgpack_frame(std::vector<std::uint8_t>& buffer) {
  JORV_TRY(auto length, measure_frame(buffer));
  if (!length) return std::optional<std::vector<std::uint8_t>>{};
  const auto cut = buffer.begin() + static_cast<std::ptrdiff_t>(*length);
  std::vector<std::uint8_t> frame(buffer.begin(), cut);
  buffer.erase(buffer.begin(), cut);
  return std::optional<std::vector<std::uint8_t>>{std::move(frame)};
}

Result<std::optional<std::vector<std::uint8_t>>, StreamReadError> FrameReader::next(std::vector<std::uint8_t>& buffer) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (buffer.empty()) return Out{};
  auto end = resume_skip(buffer, state_);
  if (!end.ok()) {
    if (end.error().cause == IoError::UnexpectedEof) {
      if (buffer.size() >= kMaxFrameSize || state_.pos > kMaxFrameSize) {
        state_ = MeasureState{};
        return Err{StreamReadError{FrameTooLarge{}}};
      }
      return Out{};
    }
    state_ = MeasureState{};  // a later call walks from the start again and fails the same way
    return Err{StreamReadError{end.error()}};
  }
  const std::size_t n = end.value();
  if (n > kMaxFrameSize) {
    state_ = MeasureState{};
    return Err{StreamReadError{FrameTooLarge{}}};
  }
  if (n > buffer.size()) {
    // Complete except for bytes the walk stepped over: wait for them, walking nothing again.
    return Out{};
  }
  state_ = MeasureState{};
  const auto cut = buffer.begin() + static_cast<std::ptrdiff_t>(n);
  std::vector<std::uint8_t> frame(buffer.begin(), cut);
  buffer.erase(buffer.begin(), cut);
  return Out{std::move(frame)};
}

Result<std::optional<SocketItem>, StreamReadError> next_socket_item(SocketReadState& state,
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
  if (!integer) return Err{StreamReadError{SocketLengthError{ReadError::type_mismatch(), m}}};
  Cursor cursor(bytes);
  auto value = read_integer(cursor);
  if (!value.ok()) return std::optional<SocketItem>{};  // only the data bytes can be missing here
  if (value.value().negative) return Err{StreamReadError{SocketLengthError{ReadError::out_of_range(), m}}};
  state.expected = value.value().bits;
  return std::optional<SocketItem>{
      SocketItem{SocketItem::Kind::Length, value.value().bits, {}, bytes.size() - cursor.remaining()}};
}

Result<std::optional<OwnedSocketItem>, StreamReadError> read_socket_item(SocketReadState& state,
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

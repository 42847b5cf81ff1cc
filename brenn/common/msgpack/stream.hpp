// Framing of the room's streams: one MessagePack value per message on the room stream and at the start of
// every unidirectional stream; MessagePack length + raw bytes per message on a reliable socket stream.
// Nothing is consumed from a buffer unless a whole frame or item was recognised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/msgpack/decode.hpp"
#include "brenn/common/msgpack/error.hpp"
#include "brenn/common/msgpack/read.hpp"

namespace brenn::common::msgpack {

// The largest single MessagePack frame a stream reader buffers. A peer that announces a longer value
// (or sends that many bytes without completing one) gets a decode error instead of unbounded buffering.
inline constexpr std::size_t kMaxFrameSize = std::size_t{16} << 20;

// The most bytes a reader that skips oversized values steps over for one value: a value announcing more
// (its lengths together) can never be skipped to its end within reason, and would take every later value as
// part of it.
inline constexpr std::uint64_t kMaxSkippedBytes = std::uint64_t{4} * kMaxFrameSize;

struct FrameTooLarge {
  // A value being skipped: the least bytes it can take as announced so far (a byte for each value still to
  // come), past kMaxSkippedBytes; 0 for a frame too large to read.
  std::uint64_t skip_announced = 0;
  friend bool operator==(FrameTooLarge, FrameTooLarge) = default;
};

// A socket length that is not a non-negative integer, with the marker that caused it.
struct SocketLengthError {
  ReadError error;
  std::uint8_t marker;
  friend bool operator==(const SocketLengthError&, const SocketLengthError&) = default;
};

struct StreamReadError {
  std::variant<IoError, ReadError, SocketLengthError, MessagePackDecodeError, FrameTooLarge> error;
  std::string display() const;
};

struct StreamEncodeError {
  std::variant<IoError, MessagePackEncodeError> error;
  std::string display() const;
};

// The length of the first complete MessagePack value at the front of the bytes, or nothing while more
// bytes are needed.
base::Result<std::optional<std::size_t>, StreamReadError> measure_frame(std::span<const std::uint8_t> bytes);

// Cuts the first complete value off the front of the buffer; nothing (wait) while it is incomplete.
base::Result<std::optional<std::vector<std::uint8_t>>, StreamReadError> read_msgpack_frame(
    std::vector<std::uint8_t>& buffer);

// The same cut for a reader that only appends to its buffer between calls: it remembers how far the
// previous call walked, so a large value arriving in many small pieces is walked once, not once per piece.
// A value that can no longer fit in kMaxFrameSize (too many bytes, or a count or length announcing more
// than the limit leaves room for) fails with FrameTooLarge as soon as that is known.
//
// With skip_oversized, a value that is only too many bytes (nothing in it malformed so far, and no count in
// it announcing more values than kMaxFrameSize bytes could hold) is skipped instead: the reader walks on
// over it as its bytes arrive, dropping them from the buffer, and then goes on with the value after it;
// each one skipped counts in skipped(). A value announcing more than kMaxSkippedBytes fails with FrameTooLarge
// (its skip_announced) as soon as that is known.
class FrameReader {
 public:
  base::Result<std::optional<std::vector<std::uint8_t>>, StreamReadError> next(std::vector<std::uint8_t>& buffer);
  // Bytes the walks have stepped over so far, every call together: each byte of a frame counts once,
  // however many pieces it arrived in.
  std::uint64_t walked() const { return walked_; }
  void skip_oversized() { skip_oversized_ = true; }
  std::uint64_t skipped() const { return skipped_; }

 private:
  // Walks on over the value being skipped, dropping what it has walked; true once the value has ended.
  base::Result<bool, StreamReadError> skip(std::vector<std::uint8_t>& buffer);

  MeasureState state_;
  std::uint64_t walked_ = 0;
  bool skip_oversized_ = false;
  bool skipping_ = false;  // state_ walks a value that is too large, from the front of the buffer
  std::uint64_t skip_dropped_ = 0;  // bytes of that value dropped from the buffer so far
  std::uint64_t skipped_ = 0;
};

// Reliable socket streams after their hello.
struct SocketReadState {
  std::uint64_t expected = 0;  // message bytes still to come; 0 between messages
};

struct SocketItem {
  enum class Kind : std::uint8_t { Length, Chunk };
  Kind kind;
  std::uint64_t length = 0;               // Length
  std::span<const std::uint8_t> chunk;    // Chunk: a view into the bytes given
  std::size_t consumed = 0;               // bytes of the input this item covers
};

// Recognises the next item at the front of the bytes and updates the state; the caller removes
// `consumed` bytes. Nothing while more bytes are needed.
base::Result<std::optional<SocketItem>, StreamReadError> next_socket_item(SocketReadState& state,
                                                                          std::span<const std::uint8_t> bytes);

// The same over a buffer: the item's bytes are removed (a chunk is copied out before removal).
struct OwnedSocketItem {
  SocketItem::Kind kind;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> chunk;
};
base::Result<std::optional<OwnedSocketItem>, StreamReadError> read_socket_item(SocketReadState& state,
                                                                               std::vector<std::uint8_t>& buffer);

// Appends a Length (smallest unsigned form) or a Chunk (its bytes).
void write_socket_item(const OwnedSocketItem& item, std::vector<std::uint8_t>& buffer);
void write_socket_length(std::vector<std::uint8_t>& buffer, std::uint64_t length);
void write_socket_chunk(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes);

}  // namespace brenn::common::msgpack

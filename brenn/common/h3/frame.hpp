// HTTP/3 frames: decoding from a buffer chain, encoding, and the stream readers that pull exactly the
// bytes of the next frame (or of one variable-length integer) from a QUIC receive stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "brenn/common/buffer_chain.hpp"
#include "brenn/common/h3/headers.hpp"
#include "brenn/common/h3/settings.hpp"

namespace brenn::common::h3 {

struct FrameData {
  Bytes payload;
  friend bool operator==(const FrameData&, const FrameData&) = default;
};
struct FrameSettings {
  Settings settings;
  friend bool operator==(const FrameSettings&, const FrameSettings&) = default;
};
struct FrameHeaders {
  HeaderBlock block;
  friend bool operator==(const FrameHeaders&, const FrameHeaders&) = default;
};
struct FrameReserved {
  std::uint64_t type;
  Bytes payload;
  friend bool operator==(const FrameReserved&, const FrameReserved&) = default;
};
struct FrameWebTransportBidiStream {
  VarInt session_id;
  friend bool operator==(const FrameWebTransportBidiStream&, const FrameWebTransportBidiStream&) = default;
};

using H3Frame = std::variant<FrameData, FrameSettings, FrameHeaders, FrameReserved, FrameWebTransportBidiStream>;

// The largest frame payload we buffer. A length field from the network beyond it is a frame error, so a
// peer cannot make a stream reader buffer without bound. Frames of unknown types are skipped, not
// buffered, and may be longer.
inline constexpr std::uint64_t kMaxFramePayload = std::uint64_t{16} * 1024 * 1024;

struct FrameError {
  enum Kind { Settings, Headers, Incomplete, UnknownFrame, TooLarge } kind;
  SettingsError settings{};
  HeaderError headers = HeaderError::Malformed;
  std::uint64_t value = 0;  // Incomplete: bytes needed; UnknownFrame: type; TooLarge: announced length

  static FrameError incomplete(std::uint64_t n) { return {Incomplete, {}, HeaderError::Malformed, n}; }
  static FrameError unknown(std::uint64_t type) { return {UnknownFrame, {}, HeaderError::Malformed, type}; }
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

using FrameResult = base::Result<H3Frame, FrameError>;

// Decodes one frame at the reader. On return, (remaining before - remaining after) is the number of
// bytes that belong to the decoded frame or were used before the error.
FrameResult decode_frame(Reader& reader);

// Appends the frame's encoding. A type or length of 2^62 or more fails; bytes already written stay.
base::VoidResult<VarIntBoundsExceeded> encode_frame(H3Frame frame, ByteBuffer& buffer);

std::string debug(const H3Frame& frame);

// Reads frames from a receive stream, asking it for no more than the current frame still lacks.
// The owner requests at most want() bytes from the stream and hands each chunk to push(). The payload of
// a frame of unknown type is dropped as it arrives, never buffered, so its length is not limited.
class FrameReader {
 public:
  std::uint64_t want() const {
    if (skip_ > 0) return skip_;
    return need_ > chain_.total() ? need_ - chain_.total() : 0;
  }
  // A chunk of at most want() bytes. Returns the frame (or decode error) once it is complete.
  std::optional<FrameResult> push(Bytes chunk);
  // The stream ended (or its read failed). Nothing between frames; inside a frame, Incomplete(need).
  std::optional<FrameError> finish();
  // Bytes buffered for the frame being read (none right after a complete frame).
  std::uint64_t buffered() const { return chain_.total(); }

 private:
  std::optional<FrameResult> try_decode();
  BufferChain chain_;
  std::uint64_t need_ = 2;
  std::uint64_t skip_ = 0;       // bytes of an unknown frame's payload still to drop
  std::uint64_t skip_type_ = 0;  // that frame's type
};

// Reads one variable-length integer straight from a stream, in reads of 1, 1, 2, 4 bytes.
class StreamVarintReader {
 public:
  std::size_t want() const { return target_ - have_; }
  // A chunk of at most want() bytes; returns the value once complete.
  std::optional<std::uint64_t> push(std::span<const std::uint8_t> chunk);

 private:
  std::uint8_t bytes_[8] = {};
  std::size_t have_ = 0;
  std::size_t target_ = 1;
  std::size_t length_ = 0;
};

// Data arrived on a stream that is kept open but must stay silent (QPACK streams): logs the error event
// and returns the application code with which to stop the stream.
std::uint64_t kept_open_stream_violation();

}  // namespace brenn::common::h3

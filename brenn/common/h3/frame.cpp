/*
 * Converts HTTP/3 frames between bytes and the H3Frame variant and reads them incrementally from a
 * stream. decode_frame works on any Reader. It refuses oversized kept frames from their length
 * alone and steps over the payload of unknown types. FrameReader buffers chunks in a chain until
 * decode_frame stops reporting Incomplete. For an unknown type it switches to dropping the payload
 * as it arrives, so such frames are never held in memory. encode_frame writes type, length and
 * payload, and StreamVarintReader assembles a single varint from stream reads of growing size.
 */
#include "brenn/common/h3/frame.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "base/varint.hpp"

namespace brenn::common::h3 {
namespace {

constexpr std::uint64_t kData = 0x00;
constexpr std::uint64_t kHeaders = 0x01;
constexpr std::uint64_t kSettings = 0x04;
constexpr std::uint64_t kWebTransportBidi = 0x41;

// Matches the reserved pattern 0x21 + 0x1F·n: 0x21, 0x40, 0x5F and so on. For example, 0x40 - 0x21
// = 0x1F, so 0x40 is reserved, while 0x22 is not.
bool is_reserved(std::uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1F == 0; }

// Frames whose payload is decoded or kept; the payload of any other type is skipped.
bool is_kept(std::uint64_t type) {
  return type == kData || type == kHeaders || type == kSettings || type == kWebTransportBidi || is_reserved(type);
}

// At least two hex digits, so 7 prints as "0x07", 42 as "0x2a" and 256 as "0x100".
std::string hex_type(std::uint64_t type) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%02llx", static_cast<unsigned long long>(type));
  return buf;
}

}  // namespace

std::string FrameError::display() const {
  switch (kind) {
    case Settings: return "failed parsing settings(" + settings.display() + ")";
    case Headers: return std::string("failed parsing headers(") + h3::display(headers) + ")";
    case Incomplete: return "not enough data in buffer";
    case UnknownFrame: return "unknown frame of type " + hex_type(value);
    case TooLarge:
      return "frame of " + std::to_string(value) + " bytes exceeds the size limit of " +
             std::to_string(kMaxFramePayload) + " bytes";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "not enough data in buffer";
}

std::string FrameError::debug() const {
  switch (kind) {
    case Settings:
      return settings.kind == SettingsError::Invalid ? "Settings(Invalid)"
                                                     : "Settings(Repeated(" + std::to_string(settings.identifier) + "))";
    case Headers: return std::string("Headers(") + debug_name(headers) + ")";
    case Incomplete: return "Incomplete(" + std::to_string(value) + ")";
    case UnknownFrame: return "UnknownFrame(" + std::to_string(value) + ")";
    case TooLarge: return "TooLarge(" + std::to_string(value) + ")";
  }
  return "";
}

std::string debug(const H3Frame& frame) {
  struct V {
    std::string operator()(const FrameData& f) const { return "Data(" + std::to_string(f.payload.size()) + " bytes)"; }
    std::string operator()(const FrameSettings&) const { return "Settings"; }
    std::string operator()(const FrameHeaders&) const { return "Headers"; }
    std::string operator()(const FrameReserved& f) const {
      return "Reserved(" + std::to_string(f.type) + ", " + std::to_string(f.payload.size()) + " bytes)";
    }
    std::string operator()(const FrameWebTransportBidiStream& f) const {
      return "WebTransportBidiStream(" + std::to_string(f.session_id.value()) + ")";
    }
  };
  return std::visit(V{}, frame);
}

// Reports Incomplete with the total byte count the frame needs, counted from the reader's starting
// position. FrameReader uses this count as its next read target.
FrameResult decode_frame(Reader& reader) {
  const std::uint64_t have = reader.remaining();
  auto type = decode_varint(reader);
  // One byte more than is present is the least that could complete the varint, so the caller waits
  // for at least that much.
  if (!type) return base::Err{FrameError::incomplete(have + 1)};
  auto second = decode_varint(reader);
  if (!second) return base::Err{FrameError::incomplete(have + 1)};
  // For this type the second varint is a session id, not a payload length, so the frame ends here
  // with no payload.
  if (*type == kWebTransportBidi) return H3Frame{FrameWebTransportBidiStream{VarInt::from(*second).value()}};

  const std::uint64_t length = *second;
  const std::uint64_t header = have - reader.remaining();
  // Checked before the completeness test, so an oversized kept frame is refused as soon as its
  // header is read, without waiting for or buffering its payload. Unknown types are exempt because
  // their payload is skipped.
  if (length > kMaxFramePayload && is_kept(*type)) {
    return base::Err{FrameError{FrameError::TooLarge, {}, HeaderError::Malformed, length}};
  }
  if (*type == kHeaders && length > kMaxHeaderBlockSize) {
    return base::Err{FrameError{FrameError::Headers, {}, HeaderError::TooLarge, 0}};
  }
  // Needs header plus payload. For example, {0x00, 0x03, 1, 2} has a 2-byte header and length 3,
  // so it needs 5 bytes.
  if (reader.remaining() < length) return base::Err{FrameError::incomplete(header + length)};

  switch (*type) {
    case kData: return H3Frame{FrameData{reader.read_owned(length)}};
    case kHeaders: {
      // Bounds the header decoder to this frame's payload, so it cannot read into the next frame.
      LimitedCursor payload(reader, length);
      auto block = decode_header_block(payload);
      if (!block) return base::Err{FrameError{FrameError::Headers, {}, block.error(), 0}};
      return H3Frame{FrameHeaders{std::move(block).value()}};
    }
    case kSettings: {
      LimitedCursor payload(reader, length);
      auto settings = decode_settings(payload);
      if (!settings) return base::Err{FrameError{FrameError::Settings, settings.error(), HeaderError::Malformed, 0}};
      return H3Frame{FrameSettings{*settings}};
    }
    default:
      if (is_reserved(*type)) return H3Frame{FrameReserved{*type, reader.read_owned(length)}};
      // The payload is skipped before the error is returned, so the reader ends at the next frame
      // and the caller can carry on after an unknown type.
      reader.skip(length);
      return base::Err{FrameError::unknown(*type)};
  }
}

namespace {

// Fails for values of 2^62 or more; nothing is written in that case.
base::VoidResult<VarIntBoundsExceeded> put_varint(ByteBuffer& buffer, std::uint64_t value) {
  JORV_TRY(VarInt v, VarInt::from(value));
  write_varint(buffer, v);
  return base::ok();
}

// Writes the type, then the length, then the payload. If the length fails, the type bytes already
// appended stay in the buffer.
base::VoidResult<VarIntBoundsExceeded> put_payload(ByteBuffer& buffer, std::uint64_t type,
                                                   std::span<const std::uint8_t> payload) {
  JORV_TRY([[maybe_unused]] base::Unit a, put_varint(buffer, type));
  JORV_TRY([[maybe_unused]] base::Unit b, put_varint(buffer, payload.size()));
  buffer.insert(buffer.end(), payload.begin(), payload.end());
  return base::ok();
}

}  // namespace

base::VoidResult<VarIntBoundsExceeded> encode_frame(H3Frame frame, ByteBuffer& buffer) {
  struct V {
    ByteBuffer& buffer;
    base::VoidResult<VarIntBoundsExceeded> operator()(const FrameData& f) const {
      return put_payload(buffer, kData, f.payload.span());
    }
    base::VoidResult<VarIntBoundsExceeded> operator()(const FrameSettings& f) const {
      JORV_TRY([[maybe_unused]] base::Unit a, put_varint(buffer, kSettings));
      JORV_TRY([[maybe_unused]] base::Unit b, put_varint(buffer, encoded_size(f.settings)));
      encode_settings(f.settings, buffer);
      return base::ok();
    }
    base::VoidResult<VarIntBoundsExceeded> operator()(const FrameHeaders& f) const {
      // Encoded into a temporary first, because its size must be known to write the length before
      // the block.
      ByteBuffer block;
      encode_header_block(f.block, block);
      return put_payload(buffer, kHeaders, block);
    }
    base::VoidResult<VarIntBoundsExceeded> operator()(const FrameReserved& f) const {
      return put_payload(buffer, f.type, f.payload.span());
    }
    base::VoidResult<VarIntBoundsExceeded> operator()(const FrameWebTransportBidiStream& f) const {
      // The session id is already a VarInt and the type is a constant, so this branch cannot fail.
      write_varint(buffer, VarInt::from_const(kWebTransportBidi));
      write_varint(buffer, f.session_id);
      return base::ok();
    }
  };
  return std::visit(V{buffer}, frame);
}

// In skip mode the chunk is only counted and discarded. When the last skipped byte arrives, the
// reader goes back to needing a 2-byte minimal frame header and reports the unknown type once.
std::optional<FrameResult> FrameReader::push(Bytes chunk) {
  if (skip_ > 0) {
    if (chunk.size() > skip_) base::panic("frame reader was handed more bytes than it asked for");
    skip_ -= chunk.size();
    if (skip_ > 0) return std::nullopt;
    need_ = 2;
    return FrameResult(base::Err{FrameError::unknown(skip_type_)});
  }
  chain_.append(std::move(chunk));
  return try_decode();
}

// Decodes through a cursor that does not consume, so a partial frame stays buffered. Only a result
// other than Incomplete consumes the bytes the cursor passed.
std::optional<FrameResult> FrameReader::try_decode() {
  while (chain_.total() >= need_) {
    ChainCursor cursor(chain_);
    FrameResult result = decode_frame(cursor);
    // Example: after {0x07, 0x01}, decoding yields Incomplete(3), so need_ becomes 3. Type 7 is
    // not kept and its length is readable, so skip_ = 3 - 2 = 1 and the two header bytes are
    // dropped.
    if (!result && result.error().kind == FrameError::Incomplete) {
      need_ = result.error().value;
      // An unknown frame still arriving: what it has so far is dropped, and the rest as it comes.
      ChainCursor head(chain_);
      auto type = decode_varint(head);
      // The length varint must also be complete before skipping. Otherwise need_ points only at
      // the rest of a varint, and the loop waits for it.
      if (type && !is_kept(*type) && decode_varint(head)) {
        skip_type_ = *type;
        skip_ = need_ - chain_.total();
        chain_.consume(chain_.total());
        return std::nullopt;
      }
      continue;  // decodes again only if the chain already holds that many bytes
    }
    // Also reached for an unknown frame whose full payload was already present, since decode_frame
    // stepped over it.
    chain_.consume(cursor.position());
    need_ = 2;
    return result;
  }
  return std::nullopt;
}

std::optional<FrameError> FrameReader::finish() {
  // A stream may end only between frames. Leftover buffered bytes or a payload still being skipped
  // make the end an Incomplete error carrying the last target.
  if (chain_.empty() && skip_ == 0) return std::nullopt;
  base::log("brenn_common::h3::frame", base::Level::Debug, "unexpected end of stream, while reading h3 frame");
  return FrameError::incomplete(need_);
}

// Reads targets of 1, 2, 4, then 8 bytes, so each read stays within the varint. The length is
// known only once the first byte arrives.
std::optional<std::uint64_t> StreamVarintReader::push(std::span<const std::uint8_t> chunk) {
  if (chunk.size() > want()) base::panic("stream varint reader was handed more bytes than it asked for");
  for (std::uint8_t b : chunk) bytes_[have_++] = b;
  // The first byte's prefix fixes how many bytes the value takes.
  if (have_ == 1) length_ = base::varint::length_of(bytes_[0]);
  if (have_ < target_) return std::nullopt;
  // The length is not reached yet, so the target doubles. For example, first byte 0x40 gives
  // length 2, target 1 becomes 2, and the next read asks for one byte.
  if (have_ < length_) {
    target_ *= 2;
    return std::nullopt;
  }
  std::uint64_t value = base::varint::first_bits(bytes_[0]);
  // Starts from the first byte's value bits and shifts in the remaining bytes in big-endian order.
  // Then have_ and target_ reset for the next varint.
  for (std::size_t i = 1; i < length_; ++i) value = (value << 8) | bytes_[i];
  have_ = 0;
  target_ = 1;
  return value;
}

// Logs an error event and returns the internal-error code, for the caller to stop the stream with.
std::uint64_t kept_open_stream_violation() {
  base::log("brenn_common::h3::uni_streams", base::Level::Error, "received data on a stream, that was only kept open");
  return kH3InternalError;
}

}  // namespace brenn::common::h3

// The datagrams of a room: position updates, voice frames and unreliable socket messages, each one QUIC
// datagram behind the session prefix. The codec is pure: it reads from a cursor over one datagram (payloads
// stay views into those bytes) and writes into a growable or a fixed buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/msgpack/error.hpp"
#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/write.hpp"
#include "brenn/common/position.hpp"

namespace brenn::common::datagram {

using msgpack::Cursor;
using msgpack::Sink;

// ---- the wire form ----
// After the session prefix a datagram is a tag, a positive fixint, and what the tag says follows:
//   0  position update  the header, nothing after it
//   1  voice            the header, then the voice map (or, sealed, the sealed body)
//   2  socket message   address, priority and label, then the payload as it is
//   3..127  unknown     the header if it reads, then a body this client does not know
// The header is two values written one after the other: the sender's peer id and an array of positions,
// each position an array of up to four integers [channel, x, y, z] (missing ones are 0).
//
// What a peer may rely on when reading (read_header_positions is the one reader; the cipher uses it too):
// - the peer id in any MessagePack integer form with a value in 0..2^32-1;
// - at most 12 positions, each of 0 to 4 fields; the channel in 0..63 and x, y, z in the signed 32-bit
//   range, each in any integer form;
// - every header reads alike whatever its tag: an unknown tag's header that reads gives its positions; one
//   that does not read still passes the codec, without a header, but its body cannot be found, so nothing
//   behind it is sealed or opened;
// - voice-map keys other than those below are passed over.
// The writers always use the smallest forms.
inline constexpr std::uint8_t kPositionUpdateTag = 0;
inline constexpr std::uint8_t kVoiceTag = 1;
inline constexpr std::uint8_t kSocketTag = 2;
inline constexpr std::uint8_t kTagEnd = 0x80;  // tags are the positive fixints
inline constexpr std::size_t kMaxPositions = 12;
inline constexpr std::uint8_t kMaxChannel = 63;
inline constexpr std::uint32_t kMaxPositionFields = 4;

// ---- sizes ----
// The largest datagram a room carries, session prefix included. The server forwards each datagram to the
// other peers in packets of its own, on paths this client cannot see: every QUIC path carries packets of
// 1200 bytes, and one of them holds a DATAGRAM frame of 1200 less 44 (a short header of 1 byte, a
// connection id of up to 20 and a packet number of up to 4, the AEAD tag of 16, the frame's type and a
// two-byte length). Of that, the forwarded datagram's header keeps 16 bytes: the server writes its own
// session prefix for the receiver, and a socket message's address naming the sender instead.
inline constexpr std::size_t kForwardedPacket = 1200;
inline constexpr std::size_t kForwardedPacketOverhead = 44;
inline constexpr std::size_t kForwardHeader = 16;
inline constexpr std::size_t kRoomDatagramLimit = kForwardedPacket - kForwardedPacketOverhead - kForwardHeader;
// The most a voice datagram takes besides its Opus packet, so that the encoder's packets always fit a room:
// the header at its largest (the encoder's prefix byte, the tag, the peer id the room fills in in 5 bytes,
// 12 positions of 17 bytes each in their array), the voice map around the payload (its header, keys 1 and
// 2 in 6 bytes each, key 3 in 2, key 4 with a bin 16 header in 4), and what a cipher's seal adds.
inline constexpr std::size_t kLargestVoiceHeader = 1 + 1 + 5 + 1 + 12 * 17;
inline constexpr std::size_t kVoiceMapOverhead = 1 + 6 + 6 + 2 + 4;
inline constexpr std::size_t kSealAllowance = 34;
inline constexpr std::size_t kLargestVoicePayload =
    kRoomDatagramLimit - kLargestVoiceHeader - kVoiceMapOverhead - kSealAllowance;
static_assert(kRoomDatagramLimit == 1140 && kLargestVoicePayload == 875);

// The keys of the voice map, positive fixints.
inline constexpr std::uint8_t kSequenceNumberKey = 1;
inline constexpr std::uint8_t kTimestampKey = 2;
inline constexpr std::uint8_t kSilentKey = 3;
inline constexpr std::uint8_t kPayloadKey = 4;
// A sealed body takes the voice map's place: a map of one entry under this key, holding an array of three
// (the cipher's marker, its counter and the sealed bytes). It is written as these three bytes, and read
// only with the key in this fixint form (read_sealed_opening).
inline constexpr std::uint8_t kSealedKey = 6;
inline constexpr std::array<std::uint8_t, 3> kSealedOpening{0x80 | 1, kSealedKey, 0x90 | 3};
// Steps over the sealed body's opening (a map of one entry in any map form, the key, an array of three in
// any array form) and gives true; false when the body does not start so.
bool read_sealed_opening(Cursor& cursor);

// The sender's peer id (0 on the way out: the room fills in its own id) and up to 12 positions inline.
class DatagramHeader {
 public:
  std::uint32_t peer_id = 0;

  std::span<const Position> positions() const { return {positions_.data(), count_}; }
  std::size_t size() const { return count_; }
  // False when all 12 slots are taken.
  bool push(const Position& p) {
    if (count_ >= kMaxPositions) return false;
    positions_[count_++] = p;
    return true;
  }
  void clear() { count_ = 0; }

  friend bool operator==(const DatagramHeader& a, const DatagramHeader& b) {
    if (a.peer_id != b.peer_id || a.count_ != b.count_) return false;
    for (std::uint32_t i = 0; i < a.count_; ++i)
      if (!(a.positions_[i] == b.positions_[i])) return false;
    return true;
  }

 private:
  std::array<Position, kMaxPositions> positions_{};
  std::uint32_t count_ = 0;
};

// One Opus packet with its sequence number and media timestamp. `ssrc_id` is not part of the wire form:
// it is never written and every decoded frame carries 0.
struct VoiceFrame {
  std::span<const std::uint8_t> payload;
  std::uint32_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc_id = 0;
  bool is_silent = false;
};

struct PositionUpdate {
  DatagramHeader header;
};
struct Voice {
  DatagramHeader header;
  VoiceFrame frame;
};
struct Socket {
  SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  std::span<const std::uint8_t> payload;
};
// A tag this client does not know (3..127); only produced by the reader.
struct Unknown {
  std::optional<DatagramHeader> header;
};

using Datagram = std::variant<PositionUpdate, Voice, Socket, Unknown>;

// What precedes the body.
struct SocketTriple {
  SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;
};
struct PreamblePositionUpdate {
  DatagramHeader header;
};
struct PreambleVoice {
  DatagramHeader header;
};
struct PreambleUnknown {
  std::optional<DatagramHeader> header;
};
using DatagramPreamble = std::variant<PreamblePositionUpdate, PreambleVoice, SocketTriple, PreambleUnknown>;
// The header of a position update, a voice datagram or an unknown tag; nothing for a socket message or an
// unknown tag whose header does not read.
const DatagramHeader* header_of(const DatagramPreamble& preamble);

struct DatagramDecodeError {
  enum class Kind : std::uint8_t { Invalid, NumValueRead, ValueRead, InvalidChannel };
  Kind kind;
  const char* invalid = "";           // Invalid: "too many channels", "only 3d position supported", "trailing bytes"
  msgpack::ReadError read{msgpack::ReadErrorKind::MarkerRead, msgpack::IoError::None};  // NumValueRead, ValueRead

  static DatagramDecodeError make_invalid(const char* text) { return {Kind::Invalid, text, {}}; }
  static DatagramDecodeError num(msgpack::ReadError e) { return {Kind::NumValueRead, "", e}; }
  static DatagramDecodeError value(msgpack::ReadError e) { return {Kind::ValueRead, "", e}; }
  static DatagramDecodeError channel() { return {Kind::InvalidChannel, "", {}}; }

  std::string display() const;
  // The I/O error underneath a marker- or data-read failure.
  std::optional<msgpack::IoError> cause() const;
};

struct DatagramEncodeError {
  enum class Kind : std::uint8_t {
    ValueWrite,     // "error while writing multi-byte MessagePack value"
    IO,             // the I/O error's text
    NegativeValue,  // a socket priority or label below 0 has no wire form
  };
  Kind kind;
  msgpack::IoError io = msgpack::IoError::WriteZero;
  std::string display() const;
};

// Field readers.
base::Result<DatagramHeader, DatagramDecodeError> read_header_positions(Cursor& cursor);
base::Result<SocketTriple, DatagramDecodeError> read_socket_triple(Cursor& cursor);
base::Result<std::uint32_t, DatagramDecodeError> read_msgpack_u32(Cursor& cursor);
base::Result<std::int32_t, DatagramDecodeError> read_msgpack_i32(Cursor& cursor);

// Reads the tag and the header (or the socket triple) from a cursor positioned after the session prefix.
base::Result<DatagramPreamble, DatagramDecodeError> read_datagram_header(Cursor& cursor);
// Completes the datagram from the rest of the cursor.
base::Result<Datagram, DatagramDecodeError> read_datagram_body(Cursor& cursor, const DatagramPreamble& preamble);
// Both calls in sequence over bytes that start after the session prefix.
base::Result<Datagram, DatagramDecodeError> decode_datagram(std::span<const std::uint8_t> bytes);

// Writers. encode_datagram writes tag and body (no session prefix) and returns the bytes written.
base::Result<std::size_t, DatagramEncodeError> encode_datagram(const Datagram& datagram, Sink& sink);
base::Result<base::Unit, DatagramEncodeError> write_header_positions(const DatagramHeader& header, Sink& sink);
base::Result<base::Unit, DatagramEncodeError> write_voice_frame(const VoiceFrame& frame, Sink& sink);
// Tag and header, or tag and socket triple, into a growable buffer; an Unknown preamble is refused.
base::Result<base::Unit, DatagramEncodeError> write_datagram_header(const DatagramPreamble& preamble,
                                                                    std::vector<std::uint8_t>& out);

// ---- the session prefix ----
// Every room datagram starts with the quarter stream id of the room's WebTransport session, a QUIC
// variable-length integer whose first byte gives its length (1, 2, 4 or 8). Only these functions write it
// or step over it.

// A datagram divided at its session prefix.
struct PrefixSplit {
  // The prefix; for a datagram shorter than its prefix, its first byte alone (the room's receiving side
  // steps over that much and reads on); empty for an empty datagram.
  std::span<const std::uint8_t> prefix;
  std::span<const std::uint8_t> rest;  // everything after `prefix`
  bool complete = false;  // the datagram holds its whole prefix
};
PrefixSplit split_session_prefix(std::span<const std::uint8_t> datagram);

// Writes a quarter stream id (values below 2^62) as the session prefix.
void write_session_prefix(std::vector<std::uint8_t>& out, std::uint64_t quarter_stream_id);

// The voice encoder's prefix: the encoder belongs to no room and knows no session, so it writes session 0 in
// its one-byte form (the room sends the prefix as it is given), and the voice decoder takes nothing else.
inline constexpr std::array<std::uint8_t, 1> kVoicePrefix{0x00};
// The voice prefix and the datagram into the encoder's buffer; the bytes written, prefix included.
base::Result<std::size_t, DatagramEncodeError> encode_voice_datagram(const Datagram& datagram, Sink& sink);
// The bytes after the voice prefix; nothing when the datagram does not start with it.
std::optional<std::span<const std::uint8_t>> after_voice_prefix(std::span<const std::uint8_t> datagram);

// ---- the room's send path ----

// An outgoing datagram, read once on its way out: where its prefix ends, its tag and header, and the bytes
// after the header.
struct OutgoingDatagram {
  PrefixSplit split;
  std::optional<DatagramPreamble> preamble;  // nothing when the tag and header do not read
  std::span<const std::uint8_t> after_header;  // the voice map, a sealed record, a socket payload

  // header_of the preamble; nothing when it does not read.
  const DatagramHeader* header() const { return preamble ? header_of(*preamble) : nullptr; }
  // The positions the sender announces: those of header(), none without one.
  std::span<const Position> positions() const;
  // The tag and header (or socket triple), as long as the preamble reads: the bytes of `split.rest` before
  // `after_header`.
  std::size_t header_end() const { return split.rest.size() - after_header.size(); }
  // The header that names the sender, which the room fills in: that of a position update or voice datagram
  // behind a complete prefix; nothing otherwise.
  const DatagramHeader* sender_header() const;
};
OutgoingDatagram read_outgoing(std::span<const std::uint8_t> datagram);
// The same for bytes whose prefix was split off before (an empty, complete prefix).
OutgoingDatagram read_after_prefix(std::span<const std::uint8_t> rest);

// A datagram with its sender filled in: the bytes written and their reading, made as they were written.
// The reading views `bytes`, so the two move together and are never copied (a moved vector keeps its buffer).
struct StampedDatagram {
  std::vector<std::uint8_t> bytes;
  OutgoingDatagram read;

  StampedDatagram(std::vector<std::uint8_t> written, OutgoingDatagram reading)
      : bytes(std::move(written)), read(std::move(reading)) {}
  StampedDatagram(StampedDatagram&&) noexcept = default;
  StampedDatagram& operator=(StampedDatagram&&) noexcept = default;
  StampedDatagram(const StampedDatagram&) = delete;
  StampedDatagram& operator=(const StampedDatagram&) = delete;
};
// The datagram with `peer_id` as its sender: the prefix and the bytes after the header unchanged, the header
// written again in its smallest forms. Nothing when the datagram has no sender header.
std::optional<StampedDatagram> stamp_sender(const OutgoingDatagram& datagram, std::uint32_t peer_id);
// The bytes alone.
std::optional<std::vector<std::uint8_t>> rewrite_sender(const OutgoingDatagram& datagram, std::uint32_t peer_id);
// The reading of what rewrite_sender wrote for `datagram` and `peer_id`, made from the reading before it
// without reading the bytes again: the prefix and the bytes after the header keep their lengths.
OutgoingDatagram read_rewritten(const OutgoingDatagram& datagram, std::span<const std::uint8_t> rewritten,
                                std::uint32_t peer_id);

// ---- the room's receive path ----

// Where the room found the parts of an incoming datagram as it read it, kept as lengths so that the reading
// travels with the event's copy of the bytes: the cipher opens the body without reading the header again.
struct IncomingPlaces {
  std::size_t prefix_size = 0;
  bool prefix_complete = false;  // as PrefixSplit::complete
  DatagramPreamble preamble;
  std::size_t header_end = 0;  // the tag and header (or socket triple), counted after the prefix
};
// The places of a datagram divided at its prefix (`split`) whose preamble was read from a cursor over
// `split.rest` that now stands after it (`after_header`).
IncomingPlaces places_of(const PrefixSplit& split, DatagramPreamble preamble, const Cursor& after_header);
// The reading of `datagram` (the bytes the places were found in, or a copy of them) in the send path's form,
// made without reading the bytes again.
OutgoingDatagram read_at(const IncomingPlaces& places, std::span<const std::uint8_t> datagram);

}  // namespace brenn::common::datagram

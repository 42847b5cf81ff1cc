/*
 * Decodes and encodes room datagrams. Each starts with one tag byte. Position and voice datagrams
 * continue with a header holding a peer id and a list of position arrays, and voice adds a
 * MessagePack map. Socket datagrams continue with an address, priority and label, then raw
 * payload. Decoding is split: read_datagram_header leaves the cursor after the preamble and
 * read_datagram_body finishes. This lets the outgoing helpers keep spans for the session prefix,
 * the rest and the bytes after the header, then rewrite only the header's peer id while copying
 * the other bytes unchanged.
 */
#include "brenn/common/datagram/datagram.hpp"

#include <algorithm>

#include "base/varint.hpp"
#include "brenn/common/buffer_chain.hpp"

namespace brenn::common::datagram {

using msgpack::IoError;
using msgpack::ReadError;

std::string DatagramDecodeError::display() const {
  switch (kind) {
    case Kind::Invalid: return invalid;
    case Kind::NumValueRead:
    case Kind::ValueRead: return std::string(read.display());
    case Kind::InvalidChannel: return "invalid channel";
  }
  return "invalid datagram";
}

std::optional<IoError> DatagramDecodeError::cause() const {
  // Only the two read-error kinds carry an I/O cause, and only when the read error has one.
  if ((kind == Kind::NumValueRead || kind == Kind::ValueRead) && read.cause != IoError::None) return read.cause;
  return std::nullopt;
}

std::string DatagramEncodeError::display() const {
  switch (kind) {
    case Kind::ValueWrite: return "error while writing multi-byte MessagePack value";
    case Kind::IO: return std::string(msgpack::display(io));
    case Kind::NegativeValue: return "socket priority and label must not be negative";
  }
  return "datagram write failed";
}

namespace {

using DecodeErr = DatagramDecodeError;

// Every failed sink.put or sink.write is reported as an I/O WriteZero error.
DatagramEncodeError value_write() { return {DatagramEncodeError::Kind::ValueWrite}; }
DatagramEncodeError io_write() { return {DatagramEncodeError::Kind::IO, IoError::WriteZero}; }

// num and val differ only in the error kind they wrap a read failure in: NumValueRead for numeric
// fields, ValueRead for other values.
template <class T>
base::Result<T, DecodeErr> num(base::Result<T, ReadError> r) {
  if (!r.ok()) return base::Err{DecodeErr::num(r.error())};
  return r.value();
}
template <class T>
base::Result<T, DecodeErr> val(base::Result<T, ReadError> r) {
  if (!r.ok()) return base::Err{DecodeErr::value(r.error())};
  return r.value();
}

// The address: unsigned forms below 2^53 (uint 64 checked), signed forms when not negative.
base::Result<SocketAddress, DecodeErr> read_address(Cursor& c) {
  // The marker is peeked before reading so the uint 64 form can be checked below.
  if (c.empty()) return base::Err{DecodeErr::num(ReadError::marker_eof())};
  const std::uint8_t m = c.peek();
  auto v = msgpack::read_integer(c);
  if (!v.ok()) return base::Err{DecodeErr::num(v.error())};
  if (v.value().negative) return base::Err{DecodeErr::num(ReadError::out_of_range())};
  // Only the uint 64 marker can carry a value this large. For example, 2^53 sent as uint 64 is
  // rejected, while values below it pass in any non-negative form.
  if (m == 0xCF && v.value().bits >= (std::uint64_t{1} << 53))
    return base::Err{DecodeErr::num(ReadError::out_of_range())};
  return SocketAddress{v.value().bits};
}

}  // namespace

base::Result<std::uint32_t, DatagramDecodeError> read_msgpack_u32(Cursor& cursor) {
  return num(msgpack::read_u32(cursor));
}
base::Result<std::int32_t, DatagramDecodeError> read_msgpack_i32(Cursor& cursor) {
  return num(msgpack::read_i32(cursor));
}

base::Result<DatagramHeader, DatagramDecodeError> read_header_positions(Cursor& c) {
  DatagramHeader header;
  JORV_TRY(header.peer_id, read_msgpack_u32(c));
  JORV_TRY(const std::uint32_t count, val(msgpack::read_array_header(c)));
  // The count is checked before any position is read, so an oversized list costs no further reads.
  if (count > kMaxPositions) return base::Err{DecodeErr::make_invalid("too many channels")};
  for (std::uint32_t i = 0; i < count; ++i) {
    JORV_TRY(const std::uint32_t elements, val(msgpack::read_array_header(c)));
    // Arrays hold 0 up to kMaxPositionFields elements. Fields past the array's length keep the
    // values of a default-constructed Position, matching the writer, which drops trailing zero
    // fields.
    if (elements > kMaxPositionFields) return base::Err{DecodeErr::make_invalid("only 3d position supported")};
    Position p;
    if (elements >= 1) {
      JORV_TRY(p.channel, num(msgpack::read_u8(c)));
      if (p.channel > kMaxChannel) return base::Err{DecodeErr::channel()};
    }
    if (elements >= 2) {
      JORV_TRY(p.x, read_msgpack_i32(c));
    }
    if (elements >= 3) {
      JORV_TRY(p.y, read_msgpack_i32(c));
    }
    if (elements >= 4) {
      JORV_TRY(p.z, read_msgpack_i32(c));
    }
    header.push(p);
  }
  return header;
}

bool read_sealed_opening(Cursor& c) {
  const auto entries = msgpack::read_map_header(c);
  // True only for a one-entry map whose key byte is kSealedKey and whose value begins with a
  // 3-element array header. Bytes already taken stay consumed when it returns false.
  if (!entries.ok() || entries.value() != 1 || c.empty() || c.take_byte() != kSealedKey) return false;
  const auto fields = msgpack::read_array_header(c);
  return fields.ok() && fields.value() == 3;
}

base::Result<SocketTriple, DatagramDecodeError> read_socket_triple(Cursor& c) {
  SocketTriple t;
  JORV_TRY(t.address, read_address(c));
  JORV_TRY(t.priority, read_msgpack_i32(c));
  JORV_TRY(t.label, read_msgpack_i32(c));
  return t;
}

base::Result<DatagramPreamble, DatagramDecodeError> read_datagram_header(Cursor& c) {
  if (c.empty()) return base::Err{DecodeErr::value(ReadError::marker_eof())};
  const std::uint8_t tag = c.take_byte();
  // Tags at or above kTagEnd are an error. Other tags below it, not handled by name, fall to the
  // default branch.
  if (tag >= kTagEnd) return base::Err{DecodeErr::value(ReadError::type_mismatch())};
  switch (tag) {
    case kPositionUpdateTag: {
      JORV_TRY(auto header, read_header_positions(c));
      return DatagramPreamble{PreamblePositionUpdate{header}};
    }
    case kVoiceTag: {
      JORV_TRY(auto header, read_header_positions(c));
      return DatagramPreamble{PreambleVoice{header}};
    }
    case kSocketTag: {
      JORV_TRY(auto triple, read_socket_triple(c));
      return DatagramPreamble{triple};
    }
    default: {
      // For those tags a bad header is not an error: the datagram becomes Unknown with no header.
      auto header = read_header_positions(c);
      if (!header.ok()) return DatagramPreamble{PreambleUnknown{std::nullopt}};
      return DatagramPreamble{PreambleUnknown{header.value()}};
    }
  }
}

namespace {

base::Result<VoiceFrame, DecodeErr> read_voice_map(Cursor& c) {
  JORV_TRY(const std::uint32_t entries, val(msgpack::read_map_header(c)));
  VoiceFrame frame;
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (c.empty()) return base::Err{DecodeErr::value(ReadError::marker_eof())};
    const std::uint8_t key = c.take_byte();
    // Keys are single bytes and must be positive fixints. A repeated key overwrites the earlier
    // value.
    if (key >= 0x80) return base::Err{DecodeErr::value(ReadError::type_mismatch())};
    switch (key) {
      case kSequenceNumberKey: {
        JORV_TRY(frame.sequence_number, read_msgpack_u32(c));
        break;
      }
      case kTimestampKey: {
        JORV_TRY(frame.timestamp, read_msgpack_u32(c));
        break;
      }
      case kSilentKey: {
        JORV_TRY(frame.is_silent, val(msgpack::read_bool(c)));
        break;
      }
      case kPayloadKey: {
        JORV_TRY(const std::uint32_t length, val(msgpack::read_bin_header(c)));
        // The length is checked against what is left before take(), so a short payload is an error
        // rather than an overrun.
        if (c.remaining() < length) return base::Err{DecodeErr::value(ReadError::data_eof())};
        frame.payload = c.take(length);
        break;
      }
      default: {
        // Values of unknown keys are skipped by measuring them over the rest of the input. The end
        // offset is checked again before take().
        auto end = msgpack::skip_msgpack_value(c.rest(), 0);
        if (!end.ok()) return base::Err{DecodeErr::num(end.error())};
        if (end.value() > c.remaining()) return base::Err{DecodeErr::num(ReadError::data_eof())};
        c.take(end.value());
      }
    }
  }
  return frame;
}

}  // namespace

base::Result<Datagram, DatagramDecodeError> read_datagram_body(Cursor& c, const DatagramPreamble& preamble) {
  return std::visit(
      [&](const auto& p) -> base::Result<Datagram, DatagramDecodeError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, PreamblePositionUpdate>) {
          // Position updates have no body, so any byte after the header is an error.
          if (!c.empty()) return base::Err{DecodeErr::make_invalid("trailing bytes")};
          return Datagram{PositionUpdate{p.header}};
        } else if constexpr (std::is_same_v<T, PreambleVoice>) {
          JORV_TRY(auto frame, read_voice_map(c));
          if (!c.empty()) return base::Err{DecodeErr::make_invalid("trailing bytes")};
          return Datagram{Voice{p.header, frame}};
        } else if constexpr (std::is_same_v<T, SocketTriple>) {
          // A socket datagram's payload is every byte after the triple, with no length field.
          const auto payload = c.take(c.remaining());
          return Datagram{Socket{p.address, p.priority, p.label, payload}};
        } else {
          // The body of an unknown datagram is ignored.
          return Datagram{Unknown{p.header}};
        }
      },
      preamble);
}

base::Result<Datagram, DatagramDecodeError> decode_datagram(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  JORV_TRY(auto preamble, read_datagram_header(c));
  return read_datagram_body(c, preamble);
}

base::Result<base::Unit, DatagramEncodeError> write_header_positions(const DatagramHeader& header, Sink& sink) {
  if (!msgpack::write_uint(sink, header.peer_id)) return base::Err{value_write()};
  if (!msgpack::write_array_header(sink, static_cast<std::uint32_t>(header.size()))) return base::Err{value_write()};
  for (const Position& p : header.positions()) {
    // n is the shortest array that keeps every non-zero field. For example, z = 0 and y = 5 give n
    // = 3, writing channel, x and y.
    std::uint32_t n = p.z != 0 ? 4 : p.y != 0 ? 3 : p.x != 0 ? 2 : p.channel != 0 ? 1 : 0;
    if (!msgpack::write_array_header(sink, n)) return base::Err{value_write()};
    if (n >= 1 && !msgpack::write_uint(sink, p.channel)) return base::Err{value_write()};
    if (n >= 2 && !msgpack::write_sint(sink, p.x)) return base::Err{value_write()};
    if (n >= 3 && !msgpack::write_sint(sink, p.y)) return base::Err{value_write()};
    if (n >= 4 && !msgpack::write_sint(sink, p.z)) return base::Err{value_write()};
  }
  return base::Unit{};
}

base::Result<base::Unit, DatagramEncodeError> write_voice_frame(const VoiceFrame& frame, Sink& sink) {
  // The silent key is written only when true, so a false flag is absent and the map has 3 entries.
  if (!msgpack::write_map_header(sink, frame.is_silent ? 4 : 3)) return base::Err{value_write()};
  if (!sink.put(kSequenceNumberKey)) return base::Err{io_write()};
  // Sequence number and timestamp always use the fixed-width u32 form.
  if (!msgpack::write_u32_fixed(sink, frame.sequence_number)) return base::Err{value_write()};
  if (!sink.put(kTimestampKey)) return base::Err{io_write()};
  if (!msgpack::write_u32_fixed(sink, frame.timestamp)) return base::Err{value_write()};
  if (frame.is_silent) {
    if (!sink.put(kSilentKey)) return base::Err{io_write()};
    // 0xC3 is MessagePack true.
    if (!sink.put(0xC3)) return base::Err{io_write()};
  }
  if (!sink.put(kPayloadKey)) return base::Err{io_write()};
  if (!msgpack::write_bin(sink, frame.payload)) return base::Err{value_write()};
  return base::Unit{};
}

base::Result<std::size_t, DatagramEncodeError> encode_datagram(const Datagram& datagram, Sink& sink) {
  const std::size_t start = sink.written();
  auto result = std::visit(
      [&](const auto& d) -> base::Result<base::Unit, DatagramEncodeError> {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, PositionUpdate>) {
          if (!sink.put(kPositionUpdateTag)) return base::Err{io_write()};
          return write_header_positions(d.header, sink);
        } else if constexpr (std::is_same_v<T, Voice>) {
          if (!sink.put(kVoiceTag)) return base::Err{io_write()};
          JORV_TRY(auto h, write_header_positions(d.header, sink));
          (void)h;
          return write_voice_frame(d.frame, sink);
        } else if constexpr (std::is_same_v<T, Socket>) {
          // Checked before any byte is written, so a rejected socket datagram leaves the sink
          // unchanged.
          if (d.priority < 0 || d.label < 0)
            return base::Err{DatagramEncodeError{DatagramEncodeError::Kind::NegativeValue}};
          if (!sink.put(kSocketTag)) return base::Err{io_write()};
          if (!msgpack::write_uint(sink, d.address.value)) return base::Err{value_write()};
          if (!msgpack::write_uint(sink, static_cast<std::uint32_t>(d.priority))) return base::Err{value_write()};
          if (!msgpack::write_uint(sink, static_cast<std::uint32_t>(d.label))) return base::Err{value_write()};
          if (!sink.write(d.payload)) return base::Err{io_write()};
          return base::Unit{};
        } else {
          return base::Err{io_write()};  // Unknown datagrams have no wire form of their own
        }
      },
      datagram);
  if (!result.ok()) return base::Err{result.error()};
  // The count covers only what this call wrote, not what the sink held before.
  return sink.written() - start;
}

// Appends only the preamble to `out`. stamp_sender uses it to write a new header between copied
// prefix and body bytes.
base::Result<base::Unit, DatagramEncodeError> write_datagram_header(const DatagramPreamble& preamble,
                                                                    std::vector<std::uint8_t>& out) {
  Sink sink(out);
  return std::visit(
      [&](const auto& p) -> base::Result<base::Unit, DatagramEncodeError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, PreamblePositionUpdate>) {
          sink.put(kPositionUpdateTag);
          return write_header_positions(p.header, sink);
        } else if constexpr (std::is_same_v<T, PreambleVoice>) {
          sink.put(kVoiceTag);
          return write_header_positions(p.header, sink);
        } else if constexpr (std::is_same_v<T, SocketTriple>) {
          if (p.priority < 0 || p.label < 0)
            return base::Err{DatagramEncodeError{DatagramEncodeError::Kind::NegativeValue}};
          sink.put(kSocketTag);
          msgpack::write_uint(sink, p.address.value);
          msgpack::write_uint(sink, static_cast<std::uint32_t>(p.priority));
          msgpack::write_uint(sink, static_cast<std::uint32_t>(p.label));
          return base::Unit{};
        } else {
          // An unknown preamble has no wire form.
          return base::Err{DatagramEncodeError{DatagramEncodeError::Kind::IO, IoError::InvalidInput}};
        }
      },
      preamble);
}

// The prefix length comes from its first byte. If the datagram is shorter, the prefix is just that
// byte and complete is false; for example, a lone 0x40 gives a 1-byte prefix, an empty rest and
// complete = false. An empty datagram gives a default PrefixSplit.
PrefixSplit split_session_prefix(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return {};
  const std::size_t length = base::varint::length_of(datagram[0]);
  const bool complete = datagram.size() >= length;
  const std::size_t taken = complete ? length : 1;
  return {datagram.first(taken), datagram.subspan(taken), complete};
}

void write_session_prefix(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // The QUIC varint writer of the streams. A quarter stream id is below 2^60; a larger value keeps its low
  // 62 bits: the writer never fails.
  write_varint(out, VarInt::from(v & VarInt::kMax).value());
}

// kVoicePrefix comes first, and the returned count includes it.
base::Result<std::size_t, DatagramEncodeError> encode_voice_datagram(const Datagram& datagram, Sink& sink) {
  const std::size_t start = sink.written();
  if (!sink.write(kVoicePrefix)) return base::Err{io_write()};
  JORV_TRY(const std::size_t written, encode_datagram(datagram, sink));
  (void)written;
  return sink.written() - start;
}

std::optional<std::span<const std::uint8_t>> after_voice_prefix(std::span<const std::uint8_t> datagram) {
  const PrefixSplit split = split_session_prefix(datagram);
  // The prefix must be complete and equal kVoicePrefix byte for byte.
  if (!split.complete || !std::ranges::equal(split.prefix, kVoicePrefix)) return std::nullopt;
  return split.rest;
}

// Socket preambles have no header, and unknown ones have one only if it read cleanly.
const DatagramHeader* header_of(const DatagramPreamble& preamble) {
  return std::visit(
      [](const auto& p) -> const DatagramHeader* {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SocketTriple>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, PreambleUnknown>) {
          return p.header ? &*p.header : nullptr;
        } else {
          return &p.header;
        }
      },
      preamble);
}

std::span<const Position> OutgoingDatagram::positions() const {
  const DatagramHeader* h = header();
  return h ? h->positions() : std::span<const Position>();
}

const DatagramHeader* OutgoingDatagram::sender_header() const {
  // Only position and voice datagrams with a complete prefix have a sender that can be stamped.
  if (!preamble || !split.complete) return nullptr;
  if (const auto* p = std::get_if<PreamblePositionUpdate>(&*preamble)) return &p->header;
  if (const auto* v = std::get_if<PreambleVoice>(&*preamble)) return &v->header;
  return nullptr;
}

namespace {

OutgoingDatagram read_after_split(PrefixSplit split) {
  OutgoingDatagram out;
  out.split = split;
  Cursor c(out.split.rest);
  auto preamble = read_datagram_header(c);
  // On a failed header read, split is still set and preamble stays empty.
  if (!preamble.ok()) return out;
  out.preamble = std::move(preamble.value());
  // For a socket datagram this is the payload; for a voice datagram it is the voice map.
  out.after_header = c.rest();
  return out;
}

}  // namespace

OutgoingDatagram read_outgoing(std::span<const std::uint8_t> datagram) {
  return read_after_split(split_session_prefix(datagram));
}

OutgoingDatagram read_after_prefix(std::span<const std::uint8_t> rest) {
  // The caller has already removed the prefix, so an empty prefix is marked complete.
  return read_after_split(PrefixSplit{rest.first(0), rest, true});
}

namespace {

void set_sender(DatagramPreamble& preamble, std::uint32_t peer_id) {
  if (auto* p = std::get_if<PreamblePositionUpdate>(&preamble)) p->header.peer_id = peer_id;
  if (auto* v = std::get_if<PreambleVoice>(&preamble)) v->header.peer_id = peer_id;
}

// The reading of `rewritten`, a datagram written from `datagram` with a new header (given by `preamble`):
// the prefix and the bytes after the header keep their lengths.
OutgoingDatagram reading_of_rewritten(const OutgoingDatagram& datagram, std::span<const std::uint8_t> rewritten,
                                      std::optional<DatagramPreamble> preamble) {
  // The new header may differ in length because the peer id encoding varies. The prefix is
  // therefore taken from the front and the body from the back, both with their old lengths. For
  // example, with prefix 1, body 20 and 40 rewritten bytes, the body is the last 20.
  OutgoingDatagram out;
  const std::size_t prefix = datagram.split.prefix.size();
  out.split = PrefixSplit{rewritten.first(prefix), rewritten.subspan(prefix), true};
  out.preamble = std::move(preamble);
  out.after_header = rewritten.last(datagram.after_header.size());
  return out;
}

}  // namespace

OutgoingDatagram read_rewritten(const OutgoingDatagram& datagram, std::span<const std::uint8_t> rewritten,
                                std::uint32_t peer_id) {
  std::optional<DatagramPreamble> preamble = datagram.preamble;
  if (preamble) set_sender(*preamble, peer_id);
  return reading_of_rewritten(datagram, rewritten, std::move(preamble));
}

// Records offsets rather than spans so read_at can rebuild the reading over another buffer with
// the same bytes. header_end is the part of rest the header took; for example, a 30-byte rest with
// 12 bytes remaining after the header gives 18.
IncomingPlaces places_of(const PrefixSplit& split, DatagramPreamble preamble, const Cursor& after_header) {
  return {split.prefix.size(), split.complete, std::move(preamble), split.rest.size() - after_header.remaining()};
}

// `datagram` must hold the bytes the places were taken from, or the offsets point elsewhere.
OutgoingDatagram read_at(const IncomingPlaces& places, std::span<const std::uint8_t> datagram) {
  OutgoingDatagram out;
  const auto rest = datagram.subspan(places.prefix_size);
  out.split = PrefixSplit{datagram.first(places.prefix_size), rest, places.prefix_complete};
  out.preamble = places.preamble;
  out.after_header = rest.subspan(places.header_end);
  return out;
}

// Copies the prefix, writes the header again with the new peer id, then appends the bytes that
// followed the old header.
std::optional<StampedDatagram> stamp_sender(const OutgoingDatagram& datagram, std::uint32_t peer_id) {
  if (datagram.sender_header() == nullptr) return std::nullopt;
  DatagramPreamble stamped = *datagram.preamble;
  set_sender(stamped, peer_id);
  std::vector<std::uint8_t> bytes;
  // A peer id takes at most 4 bytes more than a 0, and the positions are never written longer than read.
  bytes.reserve(datagram.split.prefix.size() + datagram.split.rest.size() + 4);
  bytes.assign(datagram.split.prefix.begin(), datagram.split.prefix.end());
  (void)write_datagram_header(stamped, bytes);  // position and voice headers always have a wire form
  bytes.insert(bytes.end(), datagram.after_header.begin(), datagram.after_header.end());
  // The new reading's spans point into `bytes`.
  OutgoingDatagram read = reading_of_rewritten(datagram, bytes, std::move(stamped));
  return StampedDatagram(std::move(bytes), std::move(read));
}

// Keeps only the rewritten bytes and drops their reading.
std::optional<std::vector<std::uint8_t>> rewrite_sender(const OutgoingDatagram& datagram, std::uint32_t peer_id) {
  auto stamped = stamp_sender(datagram, peer_id);
  if (!stamped) return std::nullopt;
  return std::move(stamped->bytes);
}

}  // namespace brenn::common::datagram

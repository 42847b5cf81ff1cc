#include "brenn/common/datagram/datagram.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dg = brenn::common::datagram;
namespace mp = brenn::common::msgpack;
using brenn::common::Position;
using brenn::common::SocketAddress;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes encode(const dg::Datagram& d) {
  Bytes out;
  mp::Sink sink(out);
  auto r = dg::encode_datagram(d, sink);
  EXPECT_TRUE(r.ok());
  return out;
}

std::string decode_error(const Bytes& bytes) {
  auto r = dg::decode_datagram(bytes);
  if (r.ok()) return "ok";
  return r.error().display();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kPayload{0xAA, 0xBB, 0xCC};

dg::Voice worked_example(bool silent) {
  dg::Voice v;
  v.header.push(Position{16, 0, -8, 0});
  v.frame.payload = kPayload;
  v.frame.sequence_number = 7;
  v.frame.timestamp = 1800;
  v.frame.is_silent = silent;
  v.frame.ssrc_id = 99;  // not part of the wire form
  return v;
}

}  // namespace

TEST(Datagram, WorkedExampleRoundTrips) {
  const Bytes expected{0x01, 0x00, 0x91, 0x94, 0x00, 0x10, 0x00, 0xF8, 0x83, 0x01, 0xCE, 0, 0, 0, 7,
                       0x02, 0xCE, 0, 0, 0x07, 0x08, 0x04, 0xC4, 0x03, 0xAA, 0xBB, 0xCC};
  // The voice encoder's fixed buffer: the prefix byte 0x00, then the datagram.
  Bytes buffer(2048, 0xEE);
  mp::Sink sink{std::span<std::uint8_t>(buffer)};
  auto n = dg::encode_voice_datagram(worked_example(false), sink);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n.value(), expected.size() + 1);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value())), cat({{0x00}, expected}));

  auto decoded = dg::decode_datagram(expected);
  ASSERT_TRUE(decoded.ok());
  const auto& voice = std::get<dg::Voice>(decoded.value());
  EXPECT_EQ(voice.header.peer_id, 0u);
  ASSERT_EQ(voice.header.size(), 1u);
  EXPECT_EQ(voice.header.positions()[0], (Position{16, 0, -8, 0}));
  EXPECT_EQ(voice.frame.sequence_number, 7u);
  EXPECT_EQ(voice.frame.timestamp, 1800u);
  EXPECT_FALSE(voice.frame.is_silent);
  EXPECT_EQ(voice.frame.ssrc_id, 0u);
  // The payload is a view into the input, not a copy.
  EXPECT_EQ(voice.frame.payload.data(), expected.data() + 24);
  EXPECT_EQ(Bytes(voice.frame.payload.begin(), voice.frame.payload.end()), kPayload);

  Bytes silent = encode(worked_example(true));
  EXPECT_EQ(silent, cat({{0x01, 0x00, 0x91, 0x94, 0x00, 0x10, 0x00, 0xF8, 0x84, 0x01, 0xCE, 0, 0, 0, 7, 0x02, 0xCE, 0,
                          0, 0x07, 0x08, 0x03, 0xC3, 0x04, 0xC4, 0x03},
                         kPayload}));
  EXPECT_TRUE(std::get<dg::Voice>(dg::decode_datagram(silent).value()).frame.is_silent);
}

TEST(Datagram, OtherKindsBytes) {
  dg::PositionUpdate update;
  update.header.peer_id = 5;
  EXPECT_EQ(encode(update), (Bytes{0x00, 0x05, 0x90}));

  const Bytes hi{'h', 'i'};
  dg::Socket socket{SocketAddress{42}, 0, 7, hi};
  const Bytes wire{0x02, 0x2A, 0x00, 0x07, 'h', 'i'};
  EXPECT_EQ(encode(socket), wire);
  auto back = std::get<dg::Socket>(dg::decode_datagram(wire).value());
  EXPECT_EQ(back.address.value, 42u);
  EXPECT_EQ(back.label, 7);
  EXPECT_EQ(back.payload.data(), wire.data() + 4);
  EXPECT_EQ(back.payload.size(), 2u);
  EXPECT_TRUE(std::get<dg::Socket>(dg::decode_datagram(Bytes{0x02, 0x2A, 0x00, 0x07}).value()).payload.empty());

  // Trailing zero coordinates are left out; each coordinate in its smallest signed form.
  dg::PositionUpdate p;
  p.header.peer_id = 0xFFFFFFFF;
  p.header.push(Position{0, 0, 0, 0});
  p.header.push(Position{0, 0, 0, 3});
  p.header.push(Position{16, 0, 0, 3});
  p.header.push(Position{0, -200, 0, 1});
  p.header.push(Position{1, 2, 70000, 63});
  EXPECT_EQ(encode(p), (Bytes{0x00, 0xCE, 0xFF, 0xFF, 0xFF, 0xFF, 0x95, 0x90, 0x91, 0x03, 0x92, 0x03, 0x10, 0x93, 0x01,
                              0x00, 0xD1, 0xFF, 0x38, 0x94, 0x3F, 0x01, 0x02, 0xCE, 0x00, 0x01, 0x11, 0x70}));
  auto round = std::get<dg::PositionUpdate>(dg::decode_datagram(encode(p)).value());
  EXPECT_EQ(round.header, p.header);
}

TEST(Datagram, DecodeAcceptsWiderForms) {
  // peer id as uint 64, positions as array 16, a position as array 32, channel as int 8.
  Bytes wide{0x00, 0xCF, 0, 0, 0, 0, 0, 0, 0, 9, 0xDC, 0x00, 0x01, 0xDD, 0, 0, 0, 2, 0xD0, 0x05, 0xD3,
             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
  auto r = dg::decode_datagram(wide);
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto h = std::get<dg::PositionUpdate>(r.value()).header;
  EXPECT_EQ(h.peer_id, 9u);
  EXPECT_EQ(h.positions()[0], (Position{-16, 0, 0, 5}));
  // [] is channel 0 at the origin, [3] channel 3, [3, 16] x = 16.
  auto short_forms = std::get<dg::PositionUpdate>(
      dg::decode_datagram(Bytes{0x00, 0x01, 0x93, 0x90, 0x91, 0x03, 0x92, 0x03, 0x10}).value());
  EXPECT_EQ(short_forms.header.positions()[0], (Position{0, 0, 0, 0}));
  EXPECT_EQ(short_forms.header.positions()[1], (Position{0, 0, 0, 3}));
  EXPECT_EQ(short_forms.header.positions()[2], (Position{16, 0, 0, 3}));

  // Voice map: keys skipped, repeated keys replace, map 16 header, empty map.
  Bytes map{0x01, 0x00, 0x90, 0xDE, 0x00, 0x05, 0x01, 0x05, 0x05, 0xCE, 0, 0, 0, 9, 0x02, 0x06, 0x01, 0xCC, 0x08,
            0x04, 0xC4, 0x01, 0x42};
  auto v = std::get<dg::Voice>(dg::decode_datagram(map).value());
  EXPECT_EQ(v.frame.sequence_number, 8u);
  EXPECT_EQ(v.frame.timestamp, 6u);
  EXPECT_EQ(v.frame.payload.size(), 1u);
  EXPECT_EQ(v.frame.ssrc_id, 0u);
  auto empty = std::get<dg::Voice>(dg::decode_datagram(Bytes{0x01, 0x00, 0x90, 0x80}).value());
  EXPECT_EQ(empty.frame.sequence_number, 0u);
  EXPECT_TRUE(empty.frame.payload.empty());
  // A sealed voice record under key 6 is skipped like any unknown key.
  auto sealed = dg::decode_datagram(Bytes{0x01, 0x00, 0x90, 0x81, 0x06, 0xC4, 0x02, 0x01, 0x02});
  ASSERT_TRUE(sealed.ok());

  // Address: uint 64 below 2^53 only; int 64 accepted when not negative.
  EXPECT_EQ(decode_error({0x02, 0xCF, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0}),
            "out of range integral type conversion attempted");
  auto big = dg::decode_datagram(Bytes{0x02, 0xD3, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(std::get<dg::Socket>(big.value()).address.value, std::uint64_t{1} << 53);
}

TEST(Datagram, UnknownTags) {
  auto no_header = dg::decode_datagram(Bytes{0x07, 0xC1, 0xFF});
  ASSERT_TRUE(no_header.ok());
  EXPECT_FALSE(std::get<dg::Unknown>(no_header.value()).header.has_value());
  auto with_header = dg::decode_datagram(Bytes{0x7F, 0x05, 0x90, 0x01, 0x02});
  ASSERT_TRUE(with_header.ok());
  EXPECT_EQ(std::get<dg::Unknown>(with_header.value()).header->peer_id, 5u);
}

TEST(Datagram, DecodeErrors) {
  const char* marker = "failed to read MessagePack marker";
  const char* data = "failed to read MessagePack data";
  const char* mismatch = "the type decoded isn't match with the expected one";
  const char* range = "out of range integral type conversion attempted";
  struct Case {
    Bytes bytes;
    std::string text;
  } cases[] = {
      {{}, marker},
      {{0x80}, mismatch},
      {{0x00}, marker},
      {{0x00, 0x05, 0x9D}, "too many channels"},
      {{0x00, 0x05, 0xDC, 0x00, 0x0D}, "too many channels"},
      {{0x00, 0x05, 0x91, 0x95, 0, 0, 0, 0, 0}, "only 3d position supported"},
      {{0x00, 0x05, 0x91, 0x91, 0x40}, "invalid channel"},
      {{0x00, 0x05, 0x91, 0x91, 0xCD, 0x01, 0x00}, range},
      {{0x00, 0xCF, 0, 0, 0, 1, 0, 0, 0, 0, 0x90}, range},
      {{0x00, 0xFF, 0x90}, range},
      {{0x00, 0xC3, 0x90}, mismatch},
      {{0x00, 0xCE, 0x00}, data},
      {{0x00, 0x05, 0x91, 0x92, 0x01, 0xCE, 0x80, 0, 0, 0}, range},  // x of 2^31
      {{0x00, 0x05, 0x90, 0x00}, "trailing bytes"},
      {{0x01, 0x05, 0x90, 0x80, 0x00}, "trailing bytes"},
      {{0x01, 0x05, 0x90, 0x83, 0x04, 0xC4, 0x0A, 1, 2, 3}, data},
      {{0x01, 0x05, 0x90, 0x81, 0x09, 0xA5, 0x61}, data},
      {{0x01, 0x05, 0x90, 0x81, 0x09, 0xC1}, data},
      {{0x01, 0x05, 0x90, 0x81, 0xA1}, mismatch},
      {{0x01, 0x05, 0x90, 0x81}, marker},
      {{0x01, 0x05, 0x90, 0x81, 0x03, 0x01}, mismatch},
      {{0x01, 0x05, 0x90, 0x81, 0x01, 0xFF}, range},
      {{0x01, 0x05, 0x90, 0x90}, mismatch},
      {{0x02, 0x2A, 0x00}, marker},
      {{0x02, 0xFF, 0x00, 0x00}, range},
      {{0x02, 0x2A, 0xCE, 0x80, 0, 0, 0, 0x00}, range},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.text) << testing::PrintToString(c.bytes);

  auto eof = dg::decode_datagram(Bytes{});
  EXPECT_EQ(eof.error().cause(), mp::IoError::UnexpectedEof);
  EXPECT_FALSE(dg::decode_datagram(Bytes{0x00, 0x05, 0x9D}).error().cause().has_value());
}

TEST(Datagram, VoicePayloadWholeAndOneByteShort) {
  // A voice map whose last member is the payload (bin 8, 16, 32; then an undeclared key holding a string
  // or binary value): whole, it is read; one byte short, it is refused as data cut off, never read past.
  const Bytes head{0x01, 0x05, 0x90, 0x81};
  struct Case {
    Bytes member;
  } cases[] = {
      {{0x04, 0xC4, 0x01, 0x42}},
      {{0x04, 0xC4, 0x03, 1, 2, 3}},
      {{0x04, 0xC5, 0x00, 0x02, 1, 2}},
      {{0x04, 0xC6, 0x00, 0x00, 0x00, 0x02, 1, 2}},
      {{0x09, 0xA2, 'a', 'b'}},
      {{0x09, 0xC4, 0x02, 1, 2}},
      {{0x09, 0xD5, 0x01, 1, 2}},
  };
  for (const auto& c : cases) {
    const Bytes whole = cat({head, c.member});
    SCOPED_TRACE(testing::PrintToString(whole));
    EXPECT_EQ(decode_error(whole), "ok");
    EXPECT_EQ(decode_error(Bytes(whole.begin(), whole.end() - 1)), "failed to read MessagePack data");
  }
}

TEST(Datagram, EncodeIntoFixedBuffer) {
  const auto voice = worked_example(false);
  const std::size_t needed = encode(voice).size();
  Bytes exact(needed);
  mp::Sink fits{std::span<std::uint8_t>(exact)};
  auto ok = dg::encode_datagram(voice, fits);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), needed);
  for (std::size_t size = 0; size < needed; ++size) {
    Bytes small(size);
    mp::Sink sink{std::span<std::uint8_t>(small)};
    EXPECT_FALSE(dg::encode_datagram(voice, sink).ok()) << size;
  }
  Bytes small(needed - 1);
  mp::Sink sink{std::span<std::uint8_t>(small)};
  auto err = dg::encode_datagram(voice, sink);
  EXPECT_EQ(err.error().display(), "error while writing multi-byte MessagePack value");  // key 4's binary
  Bytes nine(9);  // room up to the map header: the key byte is a raw byte write
  mp::Sink nine_sink{std::span<std::uint8_t>(nine)};
  EXPECT_EQ(dg::encode_datagram(voice, nine_sink).error().display(), "failed to write whole buffer");
  Bytes tiny(10);
  mp::Sink tiny_sink{std::span<std::uint8_t>(tiny)};
  EXPECT_EQ(dg::encode_datagram(voice, tiny_sink).error().display(), "error while writing multi-byte MessagePack value");

  // A full voice datagram always fits 2048 bytes: 12 positions of the widest forms and a large payload.
  dg::Voice big;
  for (int i = 0; i < 12; ++i) big.header.push(Position{-2147483647 - 1, -2147483647 - 1, -2147483647 - 1, 63});
  big.header.peer_id = 0xFFFFFFFF;
  Bytes payload(1275, 0x55);  // the largest Opus packet
  big.frame.payload = payload;
  big.frame.is_silent = true;
  Bytes area(2047);
  mp::Sink area_sink{std::span<std::uint8_t>(area)};
  EXPECT_TRUE(dg::encode_datagram(big, area_sink).ok());

  dg::Socket negative{SocketAddress{1}, -1, 0, {}};
  Bytes out;
  mp::Sink grow(out);
  EXPECT_EQ(dg::encode_datagram(negative, grow).error().display(), "socket priority and label must not be negative");
}

TEST(Datagram, SessionPrefix) {
  struct Case {
    Bytes datagram;
    std::size_t prefix;  // bytes split off as the prefix
    bool complete;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 0, false},
           {{0x00}, 1, true},
           {{0x25, 0x01}, 1, true},
           {{0x40, 0x25, 0x01}, 2, true},
           {{0x40}, 1, false},  // cut short: the first byte alone
           {{0x80, 0, 0, 1, 0x01}, 4, true},
           {{0x80, 0, 0}, 1, false},
           {{0xC0, 0, 0, 0, 0, 0, 0, 1}, 8, true},
           {{0xC0, 0x00, 0x05, 0x91, 0x90, 0x90, 0x90}, 1, false},
       }) {
    const auto split = dg::split_session_prefix(c.datagram);
    EXPECT_EQ(split.prefix.size(), c.prefix) << testing::PrintToString(c.datagram);
    EXPECT_EQ(split.complete, c.complete) << testing::PrintToString(c.datagram);
    EXPECT_EQ(split.prefix.size() + split.rest.size(), c.datagram.size());
  }

  Bytes prefixes;
  for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{0x25}, std::uint64_t{0x1234}, std::uint64_t{1} << 40})
    dg::write_session_prefix(prefixes, id);
  EXPECT_EQ(prefixes, (Bytes{0x00, 0x25, 0x52, 0x34, 0xC0, 0x00, 0x01, 0, 0, 0, 0, 0}));

  // The voice prefix is session 0 in one byte; the two-byte form of session 0 is not it.
  EXPECT_EQ(Bytes(dg::kVoicePrefix.begin(), dg::kVoicePrefix.end()), Bytes{0x00});
  EXPECT_EQ(dg::after_voice_prefix(Bytes{0x00, 0x01})->size(), 1u);
  EXPECT_TRUE(dg::after_voice_prefix(Bytes{0x00})->empty());
  for (const Bytes& other : {Bytes{}, Bytes{0x01, 0x00}, Bytes{0x40, 0x00, 0x00}})
    EXPECT_FALSE(dg::after_voice_prefix(other).has_value()) << testing::PrintToString(other);
  Bytes empty;
  mp::Sink no_room{std::span<std::uint8_t>(empty)};
  EXPECT_EQ(dg::encode_voice_datagram(dg::PositionUpdate{}, no_room).error().display(), "failed to write whole buffer");
}

TEST(Datagram, OutgoingHeaderAndSenderRewrite) {
  // Two-byte session prefix, header in wider forms, body left as it is.
  const Bytes original{0x40, 0x25, 0x00, 0xD0, 0x00, 0xDC, 0x00, 0x01, 0x92, 0x02, 0xCC, 0x10};
  const auto wide = dg::read_outgoing(original);
  ASSERT_NE(wide.sender_header(), nullptr);
  EXPECT_EQ(wide.sender_header()->peer_id, 0u);
  ASSERT_EQ(wide.positions().size(), 1u);
  EXPECT_EQ(wide.positions()[0], (Position{16, 0, 0, 2}));
  EXPECT_EQ(*dg::rewrite_sender(wide, 0x1234), (Bytes{0x40, 0x25, 0x00, 0xCD, 0x12, 0x34, 0x91, 0x92, 0x02, 0x10}));

  // A voice datagram keeps its map byte for byte.
  Bytes voice = cat({{0x00}, encode(worked_example(false))});
  Bytes expected = voice;
  expected[2] = 0x07;
  EXPECT_EQ(*dg::rewrite_sender(dg::read_outgoing(voice), 7), expected);
  // The reading of the rewritten bytes, made without reading them again, is the one a reader makes; the
  // header may have shrunk (the wide forms) or grown (0 to 0x1234).
  for (const Bytes& before : {original, voice}) {
    const auto read = dg::read_outgoing(before);
    const Bytes after = *dg::rewrite_sender(read, 0x1234);
    const auto made = dg::read_rewritten(read, after, 0x1234);
    const auto reread = dg::read_outgoing(after);
    EXPECT_TRUE(std::ranges::equal(made.split.prefix, reread.split.prefix));
    EXPECT_TRUE(std::ranges::equal(made.split.rest, reread.split.rest));
    EXPECT_EQ(made.header_end(), reread.header_end());
    EXPECT_EQ(made.after_header.data(), reread.after_header.data());
    ASSERT_NE(made.sender_header(), nullptr);
    EXPECT_EQ(*made.sender_header(), *reread.sender_header());
  }
  // Another sender is rewritten too: whether to is the room's decision.
  EXPECT_EQ(*dg::rewrite_sender(dg::read_outgoing(Bytes{0x00, 0x00, 0x09, 0x90}), 7), (Bytes{0x00, 0x00, 0x07, 0x90}));

  struct Case {
    Bytes datagram;
    std::size_t positions;
    bool sender;  // has a header naming the sender
  };
  for (const Case& c : std::vector<Case>{
           {{0x00, 0x02, 0x01, 0x00, 0x00}, 0, false},              // a socket message
           {{0x00, 0x09, 0x05, 0x91, 0x91, 0x03}, 1, false},        // an unknown tag with a header
           {{0x00, 0x09, 0xC1}, 0, false},                          // and without one
           {{0x00, 0x01, 0x05, 0x91, 0xC1}, 0, false},              // a header that does not read
           {{}, 0, false},
           {{0x80, 0x00}, 0, false},
           {{0xC0, 0x00, 0x05, 0x91, 0x91, 0x03}, 1, false},        // prefix cut short: read from the second byte
           {{0x80, 0, 0, 0, 0x01, 0x05, 0x91, 0x91, 0x03}, 1, true},
       }) {
    const auto d = dg::read_outgoing(c.datagram);
    EXPECT_EQ(d.positions().size(), c.positions) << testing::PrintToString(c.datagram);
    EXPECT_EQ(d.sender_header() != nullptr, c.sender) << testing::PrintToString(c.datagram);
    EXPECT_EQ(dg::rewrite_sender(d, 7).has_value(), c.sender) << testing::PrintToString(c.datagram);
  }

  std::vector<std::uint8_t> unknown;
  EXPECT_FALSE(dg::write_datagram_header(dg::PreambleUnknown{}, unknown).ok());
}

TEST(Datagram, StampedDatagramCarriesTheReadingOfItsOwnBytes) {
  // Written and read in one step: the bytes rewrite_sender writes, and the reading a fresh read of them
  // makes, which views those bytes wherever the stamped datagram is moved to (the room hands it on).
  const Bytes wide{0x40, 0x25, 0x00, 0xD0, 0x00, 0xDC, 0x00, 0x01, 0x92, 0x02, 0xCC, 0x10};
  const Bytes voice = cat({{0x00}, encode(worked_example(false))});
  for (const Bytes& before : {wide, voice, Bytes{0x00, 0x00, 0x09, 0x90}}) {
    SCOPED_TRACE(testing::PrintToString(before));
    const auto read = dg::read_outgoing(before);
    std::vector<dg::StampedDatagram> moved;
    moved.push_back(std::move(dg::stamp_sender(read, 0x1234).value()));
    moved.reserve(moved.capacity() + 8);  // the element moves to a new place
    const dg::StampedDatagram& s = moved.front();
    EXPECT_EQ(s.bytes, *dg::rewrite_sender(read, 0x1234));
    const auto fresh = dg::read_outgoing(s.bytes);
    EXPECT_EQ(s.read.split.prefix.data(), s.bytes.data());
    EXPECT_EQ(s.read.split.prefix.size(), fresh.split.prefix.size());
    EXPECT_EQ(s.read.split.rest.data(), fresh.split.rest.data());
    EXPECT_EQ(s.read.split.rest.size(), fresh.split.rest.size());
    EXPECT_EQ(s.read.after_header.data(), fresh.after_header.data());
    EXPECT_EQ(s.read.after_header.size(), fresh.after_header.size());
    ASSERT_NE(s.read.sender_header(), nullptr);
    EXPECT_EQ(*s.read.sender_header(), *fresh.sender_header());
  }
  // No sender header, nothing stamped.
  EXPECT_FALSE(dg::stamp_sender(dg::read_outgoing(Bytes{0x00, 0x02, 0x01, 0x00, 0x00}), 7).has_value());
}

TEST(Datagram, IncomingPlacesGiveTheReadingOfACopy) {
  // The places the room takes while reading (prefix, then the preamble from a cursor), applied to a copy of
  // the bytes, give the reading a fresh read of the copy makes: the cipher opens what the room read.
  const Bytes voice = cat({{0x40, 0x25}, encode(worked_example(false))});
  const Bytes wide_unknown{0x00, 0x09, 0xD0, 0x05, 0x91, 0x92, 0x01, 0xCC, 0x02, 0xAA, 0xBB};
  const Bytes socket = cat({{0x00}, encode(dg::Socket{SocketAddress{}, 1, 2, {}})});
  for (const Bytes& bytes : {voice, wide_unknown, socket, Bytes{0x00, 0x00, 0x07, 0x90}}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const auto split = dg::split_session_prefix(bytes);
    mp::Cursor cursor(split.rest);
    auto preamble = dg::read_datagram_header(cursor);
    ASSERT_TRUE(preamble.ok());
    const auto places = dg::places_of(split, preamble.value(), cursor);
    const Bytes copy = bytes;
    const auto made = dg::read_at(places, copy);
    const auto fresh = dg::read_outgoing(copy);
    EXPECT_EQ(made.split.prefix.data(), fresh.split.prefix.data());
    EXPECT_EQ(made.split.prefix.size(), fresh.split.prefix.size());
    EXPECT_EQ(made.split.complete, fresh.split.complete);
    EXPECT_EQ(made.split.rest.size(), fresh.split.rest.size());
    EXPECT_EQ(made.after_header.data(), fresh.after_header.data());
    EXPECT_EQ(made.after_header.size(), fresh.after_header.size());
    ASSERT_EQ(made.header() == nullptr, fresh.header() == nullptr);
    if (made.header() != nullptr) {
      EXPECT_EQ(*made.header(), *fresh.header());
    }
  }
}

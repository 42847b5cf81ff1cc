/*
 * Tests frame decoding, encoding and the two stream readers through byte buffers and step-by-step
 * pushes. Decoding tests check the byte count consumed as well as the result. Reader tests check
 * want() before and after every push, verifying that the reader never asks for bytes beyond the
 * current frame. They also check that unknown payloads of any length leave nothing buffered. Log
 * capture confirms the event emitted when a stream ends inside a frame.
 */
#include "brenn/common/h3/frame.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

using namespace brenn::common;
using namespace brenn::common::h3;

namespace {

// Optionally reports how many bytes decode_frame consumed, including on errors.
FrameResult decode(const ByteBuffer& bytes, std::uint64_t* used = nullptr) {
  SpanReader r(bytes);
  auto res = decode_frame(r);
  if (used) *used = r.position();
  return res;
}

ByteBuffer encode(H3Frame f) {
  ByteBuffer b;
  EXPECT_TRUE(encode_frame(std::move(f), b).ok());
  return b;
}

// Records each log event as "target: message".
struct LogCapture {
  std::vector<std::string> events;
  LogCapture() {
    base::set_log_receiver([this](const base::LogEvent& e) {
      events.emplace_back(std::string(e.target) + ": " + std::string(e.message));
    });
  }
  ~LogCapture() { base::set_log_receiver({}); }
};

}  // namespace

TEST(Frame, ControlStreamBytes) {
  const ByteBuffer expected = {0x00, 0x04, 0x17, 0x08, 0x01, 0x33, 0x01, 0x80, 0xFF, 0xD2, 0x77, 0x01, 0xAB,
                               0x60, 0x37, 0x42, 0x01, 0xC0, 0x00, 0x00, 0x00, 0xC6, 0x71, 0x70, 0x6A, 0x01};
  EXPECT_EQ(control_stream_preamble(), expected);
  EXPECT_EQ(encoded_size(client_settings()), 23u);
  // The preamble minus its first byte decodes as a SETTINGS frame equal to client_settings().
  auto frame = decode(ByteBuffer(expected.begin() + 1, expected.end()));
  EXPECT_EQ(std::get<FrameSettings>(frame.value()).settings, client_settings());
}

// Repeated identifiers fail and name the identifier. An identifier of 0x21 is passed over without
// stopping the pairs after it. An identifier without a value, or a truncated varint, is an invalid
// format.
TEST(Frame, SettingsPayloads) {
  struct Case {
    ByteBuffer payload;
    std::string error;  // empty: decodes
  } cases[] = {
      {{}, ""},
      {{0x08, 0x01, 0x08, 0x01}, "0x8 was repeated"},
      {{0x06, 0x00, 0x06, 0x05}, "0x6 was repeated"},
      {{0x21, 0x05, 0x08, 0x01}, ""},
      {{0x08}, "invalid format"},
      {{0x80, 0xFF, 0xD2}, "invalid format"},
  };
  for (const auto& c : cases) {
    SpanReader r(c.payload);
    auto s = decode_settings(r);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().display(), c.error);
    }
  }
  const ByteBuffer skipped{0x21, 0x05, 0x08, 0x01};
  SpanReader r(skipped);
  EXPECT_EQ(decode_settings(r)->enable_connect_protocol, 1u);
  EXPECT_EQ(encode(FrameSettings{}), (ByteBuffer{0x04, 0x00}));
  // The frame length of 2 confines the settings to {0x08, 0x01}. The trailing 0x08 is left outside
  // the frame, so no repeat is seen. The next case has length 4 and covers both pairs.
  EXPECT_EQ(decode({0x04, 0x02, 0x08, 0x01, 0x08}).ok(), true);
  auto err = decode({0x04, 0x04, 0x08, 0x01, 0x08, 0x01});
  EXPECT_EQ(err.error().display(), "failed parsing settings(0x8 was repeated)");
}

TEST(Frame, DecodeResultsAndDisplays) {
  std::uint64_t used = 0;
  // Two header bytes plus a 3-byte length need 5 bytes in total, and only 4 are present.
  EXPECT_EQ(decode({0x00, 0x03, 1, 2}, &used).error(), FrameError::incomplete(5));
  auto data = decode({0x00, 0x03, 1, 2, 3}, &used);
  EXPECT_EQ(std::get<FrameData>(data.value()).payload.size(), 3u);
  EXPECT_EQ(used, 5u);
  EXPECT_TRUE(std::holds_alternative<FrameReserved>(decode({0x21, 0x01, 9}).value()));
  // A two-byte varint encoding 0x40, which is reserved because 0x40 = 0x21 + 0x1F.
  EXPECT_TRUE(std::holds_alternative<FrameReserved>(decode({0x40, 0x40, 0x01, 9}).value()));
  // Unknown type 7 with length 2: both payload bytes are skipped, so 4 bytes are used and the
  // final 0x00 is left for the next decode.
  auto unknown = decode({0x07, 0x02, 9, 9, 0x00}, &used);
  EXPECT_EQ(unknown.error().display(), "unknown frame of type 0x07");
  EXPECT_EQ(used, 4u);  // payload skipped, the next frame starts right after
  EXPECT_EQ(decode({0x22, 0x00}).error().display(), "unknown frame of type 0x22");
  EXPECT_EQ(FrameError::unknown(42).display(), "unknown frame of type 0x2a");
  EXPECT_EQ(FrameError::unknown(256).display(), "unknown frame of type 0x100");
  EXPECT_EQ(FrameError::incomplete(99).display(), "not enough data in buffer");
  EXPECT_EQ(decode({0x01, 0x02, 0x01, 0x00}).error().display(), "failed parsing headers(not supported)");
  // A length beyond the buffering limit is refused before any payload is buffered.
  ByteBuffer huge{0x00};
  write_varint(huge, VarInt::from(kMaxFramePayload + 1).value());
  EXPECT_EQ(decode(huge).error().kind, FrameError::TooLarge);
  // A HEADERS frame longer than any block that decodes within the field-section limit is refused from its
  // length alone, and so is a shorter one whose lines add up to more.
  ByteBuffer bomb{0x01};
  write_varint(bomb, VarInt::from(kMaxHeaderBlockSize + 1).value());
  EXPECT_EQ(decode(bomb).error().display(), "failed parsing headers(field section too large)");
  ByteBuffer lines{0x01};
  write_varint(lines, VarInt::from(2 + 2000).value());
  lines.insert(lines.end(), {0x00, 0x00});
  lines.insert(lines.end(), 2000, 0xC5);
  EXPECT_EQ(decode(lines).error().display(), "failed parsing headers(field section too large)");
}

TEST(Frame, Encodings) {
  // Type 0x41 exceeds a one-byte varint, so it takes two bytes and the session id follows with no
  // length field.
  EXPECT_EQ(encode(FrameWebTransportBidiStream{VarInt::from_const(5)}), (ByteBuffer{0x40, 0x41, 0x05}));
  EXPECT_EQ(encode(FrameWebTransportBidiStream{VarInt::from_const(0)}), (ByteBuffer{0x40, 0x41, 0x00}));
  ByteBuffer payload(70, 0xAB);
  // A length of 70 also needs two bytes, hence 0x40 0x46 before the payload.
  ByteBuffer expected{0x00, 0x40, 0x46};
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(encode(FrameData{Bytes(payload)}), expected);
  ByteBuffer b;
  // A type at the 2^62 bound cannot be encoded as a varint.
  EXPECT_FALSE(encode_frame(FrameReserved{VarInt::kMax + 1, Bytes()}, b).ok());
}

// Feeding the frame one byte at a time gives the targets 2, 1, 1. The reader waits for the 2-byte
// minimum, then the second byte of the type varint, and then reads the session id once decoding
// reports Incomplete(3).
TEST(FrameReader, AsksForExactlyTheMissingBytes) {
  FrameReader reader;
  std::vector<std::uint64_t> wants;
  const ByteBuffer stream{0x40, 0x41, 0x00};
  std::optional<FrameResult> out;
  for (auto byte : stream) {
    wants.push_back(reader.want());
    out = reader.push(Bytes(std::vector<std::uint8_t>{byte}));
  }
  EXPECT_EQ(wants, (std::vector<std::uint64_t>{2, 1, 1}));
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ(std::get<FrameWebTransportBidiStream>(out->value()).session_id.value(), 0u);
  EXPECT_EQ(reader.buffered(), 0u);

  // DATA frame delivered short: the reader asks for the one missing byte and consumes all 5.
  FrameReader r2;
  // Decoding the two header bytes reports Incomplete(5), so the reader asks for the 3 payload
  // bytes and nothing more.
  EXPECT_FALSE(r2.push(Bytes(std::vector<std::uint8_t>{0x00, 0x03})));
  EXPECT_EQ(r2.want(), 3u);
  EXPECT_FALSE(r2.push(Bytes(std::vector<std::uint8_t>{1, 2})));
  EXPECT_EQ(r2.want(), 1u);
  auto f = r2.push(Bytes(std::vector<std::uint8_t>{3}));
  ASSERT_TRUE(f && f->ok());
  EXPECT_EQ(r2.buffered(), 0u);
  EXPECT_EQ(r2.want(), 2u);
  EXPECT_FALSE(r2.finish());  // a clean end between frames
}

TEST(FrameReader, EndInsideAFrameAndUnknownFrames) {
  LogCapture logs;
  FrameReader reader;
  // A HEADERS frame announcing 5 payload bytes needs 7 in total. Only 3 arrive, so finish()
  // returns Incomplete(7) and logs once.
  EXPECT_FALSE(reader.push(Bytes(std::vector<std::uint8_t>{0x01, 0x05})));
  EXPECT_FALSE(reader.push(Bytes(std::vector<std::uint8_t>{0x00})));
  auto end = reader.finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, FrameError::incomplete(7));
  EXPECT_EQ(logs.events, (std::vector<std::string>{"brenn_common::h3::frame: unexpected end of stream, while reading h3 frame"}));

  FrameReader r2;
  // Type 7 with length 1: the header is dropped and the reader enters skip mode. The single
  // payload byte then completes the skip and yields the unknown-frame error with nothing buffered.
  auto unknown = r2.push(Bytes(std::vector<std::uint8_t>{0x07, 0x01}));
  EXPECT_FALSE(unknown);
  unknown = r2.push(Bytes(std::vector<std::uint8_t>{0xEE}));
  ASSERT_TRUE(unknown && !unknown->ok());
  EXPECT_EQ(r2.buffered(), 0u);
  auto next = r2.push(Bytes(std::vector<std::uint8_t>{0x04, 0x00}));
  ASSERT_TRUE(next && next->ok());
}

TEST(FrameReader, SkipsUnknownPayloadsWithoutBufferingThem) {
  // An extension frame (ORIGIN, 0x0c) far beyond the buffering limit: its payload is dropped as it
  // arrives and the frame after it reads normally.
  const std::uint64_t length = kMaxFramePayload + 5;
  ByteBuffer head{0x0C};
  write_varint(head, VarInt::from(length).value());
  FrameReader reader;
  // The header arrives in two parts. The second part completes the length varint, and only then
  // does the reader switch to skipping.
  EXPECT_FALSE(reader.push(Bytes(std::vector<std::uint8_t>(head.begin(), head.begin() + 2))));
  EXPECT_FALSE(reader.push(Bytes(std::vector<std::uint8_t>(head.begin() + 2, head.end()))));
  // After the header, want() equals the whole payload length, and chunks of up to 1 MiB are
  // dropped until it reaches zero.
  EXPECT_EQ(reader.want(), length);
  EXPECT_EQ(reader.buffered(), 0u);
  std::uint64_t left = length;
  std::optional<FrameResult> out;
  while (left > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(left, 1 << 20);
    ASSERT_LE(n, reader.want());
    out = reader.push(Bytes(std::vector<std::uint8_t>(n, 0xAB)));
    left -= n;
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(out.has_value(), left == 0);
  }
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error(), FrameError::unknown(0x0C));
  EXPECT_EQ(reader.want(), 2u);
  auto next = reader.push(Bytes(std::vector<std::uint8_t>{0x21, 0x00}));
  ASSERT_TRUE(next && next->ok());
  EXPECT_TRUE(std::holds_alternative<FrameReserved>(next->value()));
  // Frames that are kept stay within the limit.
  FrameReader data;
  ByteBuffer big{0x00};
  // The same length on a DATA frame is refused as soon as the header is complete.
  write_varint(big, VarInt::from(length).value());
  auto refused = data.push(Bytes(std::move(big)));
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().kind, FrameError::TooLarge);
  // A stream that ends inside a skipped payload ends inside a frame.
  FrameReader cut;
  // Type 0x2A is not reserved, since 0x2A - 0x21 = 9. With length 3 and one payload byte, need_ is
  // 5 and two bytes remain to skip, so the end is Incomplete(5).
  EXPECT_FALSE(cut.push(Bytes(std::vector<std::uint8_t>{0x2A, 0x03, 0x01})));
  EXPECT_EQ(cut.finish(), FrameError::incomplete(5));
}

TEST(StreamVarint, ReadsInGrowingSteps) {
  StreamVarintReader r;
  EXPECT_EQ(r.want(), 1u);
  // 0x40 announces a 2-byte varint, so want() stays at 1 after the first byte. The value 0x54
  // comes from the second byte alone.
  EXPECT_FALSE(r.push(std::vector<std::uint8_t>{0x40}));
  EXPECT_EQ(r.want(), 1u);
  EXPECT_EQ(r.push(std::vector<std::uint8_t>{0x54}), std::optional<std::uint64_t>(0x54));

  StreamVarintReader r8;
  std::vector<std::size_t> wants;
  std::vector<std::uint8_t> bytes{0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C};
  std::size_t pos = 0;
  std::optional<std::uint64_t> v;
  while (!v) {
    wants.push_back(r8.want());
    v = r8.push(std::span(bytes).subspan(pos, r8.want()));
    pos += wants.back();
  }
  // An 8-byte varint is read in four steps whose sizes add up to 8.
  EXPECT_EQ(wants, (std::vector<std::size_t>{1, 1, 2, 4}));
  EXPECT_EQ(*v, 151288809941952652ull);
}

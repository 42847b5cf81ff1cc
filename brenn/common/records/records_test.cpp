/*
 * Pins the exact bytes each writer produces, and the exact error text each reader returns for
 * malformed frames. B builds expected frames from raw bytes and fixstr strings. `written` runs a
 * writer into a fresh buffer. response_error and uni_error reduce a read to "ok" or its display
 * text. nested_arrays builds deep input for the nesting-budget tests.
 */
#include "brenn/common/records/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rec = brenn::common::records;
namespace mp = brenn::common::msgpack;
namespace json = base::json;
using brenn::common::ChannelMask;
using brenn::common::Position;
using brenn::common::SocketAddress;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds bytes from a mix of raw bytes and strings written as fixstr.
struct B {
  // Accumulated frame, appended to by each chained call.
  Bytes bytes;
  B& operator()(std::initializer_list<std::uint8_t> raw) {
    bytes.insert(bytes.end(), raw);
    return *this;
  }
  B& s(std::string_view text) {
    // A fixstr keeps its length in the low five bits, so texts passed here must be shorter than 32
    // bytes.
    bytes.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
};

template <class F>
Bytes written(F&& write) {
  Bytes out;
  // Marks the test failed on an error but still returns whatever bytes the writer left.
  EXPECT_TRUE(write(out).ok());
  return out;
}

std::string response_error(const Bytes& frame) {
  auto r = rec::read_bidi_hello_response(frame);
  return r.ok() ? "ok" : r.error().display();
}

std::string uni_error(const Bytes& frame) {
  auto r = rec::read_uni_hello(frame);
  return r.ok() ? "ok" : r.error().display();
}

// Produces depth one-element array markers around a final 0. For example, depth 2 gives 91 91 00.
Bytes nested_arrays(int depth) {
  Bytes b(static_cast<std::size_t>(depth), 0x91);
  b.push_back(0x00);
  return b;
}

}  // namespace

TEST(RoomHello, Bytes) {
  // A token-only record leaves out every optional part, so the inner map has one entry.
  auto hello = rec::HelloRoom::from_token("t");
  EXPECT_EQ(written([&](Bytes& o) { return rec::write_bidi_hello(hello, o); }),
            B{}({0x81}).s("Room")({0x81}).s("token").s("t").bytes);

  // Structured nil counts as present, unlike the empty binary default, and is written as 0xC0.
  hello.user_data = rec::UserData::structured(mp::Value());
  EXPECT_EQ(written([&](Bytes& o) { return rec::write_bidi_hello(hello, o); }),
            B{}({0x81}).s("Room")({0x82}).s("token").s("t").s("user_data")({0xC0}).bytes);

  hello.user_data = rec::UserData::binary({0x09});
  hello.room_id = "r";
  // Inserted as "b" then "a", but the expected bytes list "a" first. The -1 is the negative fixint
  // 0xFF, and 1.0 is float64 0xCB 3F F0 followed by zeros.
  hello.parameters["b"] = base::json::Value(1.0);
  hello.parameters["a"] = base::json::Value(-1);
  // The value exceeds every shorter unsigned form, so it takes 0xCF with eight bytes.
  hello.channel_masks.push_back({rec::PeerId{0}, ChannelMask{(1ull << 63) | 1}});
  // Gives bits 24, 0 and 0xE0, the negative fixint -32, with channel 3.
  hello.positions.push_back(Position::create(1.5f, 0.0f, -2.0f, 3).value());
  hello.platform_identifiers = {"p"};
  // 0x87 means seven entries: the token plus all six optional parts.
  const Bytes expected = B{}({0x81})
                             .s("Room")({0x87})
                             .s("token")
                             .s("t")
                             .s("room_id")
                             .s("r")
                             .s("user_data")({0xC4, 0x01, 0x09})
                             .s("parameters")({0x82})
                             .s("a")({0xFF})
                             .s("b")({0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})
                             .s("channel_masks")({0x91, 0x92, 0x00, 0xCF, 0x80, 0, 0, 0, 0, 0, 0, 0x01})
                             .s("positions")({0x91, 0x84})
                             .s("x")({0x81})
                             .s("bits")({24})
                             .s("y")({0x81})
                             .s("bits")({0})
                             .s("z")({0x81})
                             .s("bits")({0xE0})
                             .s("channel")({3})
                             .s("platform_identifiers")({0x91})
                             .s("p")
                             .bytes;
  EXPECT_EQ(written([&](Bytes& o) { return rec::write_bidi_hello(hello, o); }), expected);
}

TEST(RoomHello, ReadResponse) {
  // Accepted forms include a map or empty array body, the variant given by index 0 or as a bin
  // name, undeclared fields skipped, and trailing bytes ignored.
  const Bytes ok_forms[] = {
      B{}({0x81}).s("Ok")({0x80}).bytes,
      B{}({0x81}).s("Ok")({0x90}).bytes,
      B{}({0x81, 0x00, 0x80}).bytes,
      B{}({0x81, 0xC4, 0x02, 'O', 'k', 0xC4, 0x03, 1, 2, 3}).bytes,
      B{}({0x81}).s("Ok")({0x82}).s("x")({0x92, 0xC0, 0xC3}).s("y")({0xD8, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).bytes,
      B{}({0x81}).s("Ok")({0x80, 0xFF, 0xC1}).bytes,  // bytes after the value are ignored
  };
  for (const auto& f : ok_forms) {
    auto r = rec::read_bidi_hello_response(f);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().kind, rec::BidiHelloResponse::Kind::Ok);
  }
  // Rejected is accepted with the field keyed by name or by index 0, as a one-element array, or
  // with message given as a bin holding valid UTF-8.
  const Bytes rejected_forms[] = {
      B{}({0x81}).s("Rejected")({0x81}).s("message").s("full").bytes,
      B{}({0x81, 0x01, 0x81, 0x00}).s("full").bytes,
      B{}({0x81}).s("Rejected")({0x91}).s("full").bytes,
      B{}({0x81}).s("Rejected")({0x82}).s("other")({0x05}).s("message")({0xC4, 4, 'f', 'u', 'l', 'l'}).bytes,
  };
  for (const auto& f : rejected_forms) {
    auto r = rec::read_bidi_hello_response(f);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().kind, rec::BidiHelloResponse::Kind::Rejected);
    EXPECT_EQ(r.value().message, "full");
  }
}

// Each frame pairs with the exact display text. A bin body reads as a sequence of byte integers,
// so a single 0x41 fails as integer 65 where a string was expected.
TEST(RoomHello, ResponseErrors) {
  struct Case {
    Bytes frame;
    std::string text;
  } cases[] = {
      {B{}({0x81}).s("Ok")({0x91, 0x00}).bytes, "array had incorrect length, expected 0"},
      {B{}.s("Ok").bytes, "invalid type: unit variant, expected struct variant"},
      {B{}({0x02}).bytes, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {B{}({0x82}).s("Ok")({0x80}).bytes, "array had incorrect length, expected 2"},
      {B{}({0x81}).s("Nope")({0x80}).bytes, "unknown variant `Nope`, expected `Ok` or `Rejected`"},
      {B{}({0x81, 0xC4, 0x02, 0xFF, 'k', 0x80}).bytes, "unknown variant `\xEF\xBF\xBDk`, expected `Ok` or `Rejected`"},
      {B{}({0x81, 0xD0, 0x01, 0x80}).bytes, "invalid type: integer `1`, expected variant identifier"},
      {B{}({0x81, 0xC0, 0x80}).bytes, "invalid type: unit value, expected variant identifier"},
      {B{}({0x81, 0x92, 0x80}).bytes, "invalid type: sequence, expected variant identifier"},
      {B{}({0x81}).s("Rejected")({0x80}).bytes, "missing field `message`"},
      {B{}({0x81}).s("Rejected")({0x82}).s("message").s("a").s("message").s("b").bytes, "duplicate field `message`"},
      {B{}({0x81}).s("Rejected")({0x90}).bytes,
       "invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 element"},
      {B{}({0x81}).s("Rejected")({0x92}).s("a").s("b").bytes, "array had incorrect length, expected 1"},
      {B{}({0x81}).s("Rejected")({0xC4, 0x00}).bytes,
       "invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 element"},
      {B{}({0x81}).s("Rejected")({0xC4, 0x01, 0x41}).bytes, "invalid type: integer `65`, expected a string"},
      {B{}({0x81}).s("Rejected")({0x05}).bytes,
       "invalid type: integer `5`, expected struct variant BidiHelloResponse::Rejected"},
      {B{}({0x81}).s("Rejected")({0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}).bytes,
       "invalid type: floating point `1.5`, expected struct variant BidiHelloResponse::Rejected"},
      {B{}({0x81}).s("Rejected")({0x81}).s("message")({0x07}).bytes, "invalid type: integer `7`, expected a string"},
      {B{}({0x81}).s("Rejected")({0x81}).s("message")({0xA2, 'a', 0xFF}).bytes,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {B{}({0x81}).s("Rejected")({0x81}).s("message")({0xC4, 0x01, 0xFF}).bytes,
       "invalid value: byte array, expected a string"},
      {B{}({0x81}).s("Rejected")({0x81}).s("message")({0xA5, 'a'}).bytes,
       "IO error while reading data: unexpected end of file"},
      {B{}({0x81}).s("Rejected")({0x81}).bytes, "IO error while reading marker: failed to fill whole buffer"},
      {B{}({0x81}).s("Rejected")({0xDE, 0x00}).bytes, "IO error while reading data: failed to fill whole buffer"},
      {B{}({0x81}).s("Ok")({0x81}).s("x")({0xC1}).bytes, "wrong msgpack marker Reserved"},
      {B{}({0x81, 0xC1}).bytes, "wrong msgpack marker Reserved"},
      {Bytes{}, "IO error while reading marker: failed to fill whole buffer"},
      {B{}({0xDF, 0x00}).bytes, "IO error while reading data: failed to fill whole buffer"},
      {B{}({0x81}).s("Ok")({0x81, 0xC3, 0x00}).bytes, "invalid type: boolean `true`, expected field identifier"},
  };
  // The frame is printed on failure to identify the case.
  for (const auto& c : cases) EXPECT_EQ(response_error(c.frame), c.text) << testing::PrintToString(c.frame);
}

// Each value sits under the undeclared key "x" in an Ok body, so only the skipping path is
// exercised.
TEST(RoomHello, SkippedValueErrors) {
  // An undeclared field's value is walked over: whatever is malformed in it fails the record with the
  // reader's texts; a well-formed value of any kind is passed over.
  struct Case {
    Bytes value;
    std::string text;
  } cases[] = {
      {{0xA5, 'a'}, "IO error while reading data: unexpected end of file"},
      {{0xC4, 0x03, 0x01}, "IO error while reading data: unexpected end of file"},
      {{0xD6, 0x01, 0x02}, "IO error while reading data: unexpected end of file"},
      {{0xC7, 0x02, 0x01, 0x00}, "IO error while reading data: unexpected end of file"},
      {{0x91, 0xDB, 0x00, 0x00, 0x01, 0x00}, "IO error while reading data: unexpected end of file"},
      {{0xD9}, "IO error while reading data: failed to fill whole buffer"},
      {{0xCD, 0x01}, "IO error while reading data: failed to fill whole buffer"},
      {{0xCB, 0x00, 0x00}, "IO error while reading data: failed to fill whole buffer"},
      {{0xDC, 0x00}, "IO error while reading data: failed to fill whole buffer"},
      {{0x92, 0x01}, "IO error while reading marker: failed to fill whole buffer"},
      {{0x81, 0xC0}, "IO error while reading marker: failed to fill whole buffer"},
      {{0x92, 0x90, 0xC1}, "wrong msgpack marker Reserved"},
      {{0x82, 0xA1, 'k', 0x90, 0x01, 0xD5, 0x01, 0x02, 0x03}, "ok"},
      {{0xDD, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x01, 0xFF, 0xC9, 0x00, 0x00, 0x00, 0x00, 0x07}, "ok"},
  };
  for (const auto& c : cases) {
    Bytes frame = B{}({0x81}).s("Ok")({0x81}).s("x").bytes;
    frame.insert(frame.end(), c.value.begin(), c.value.end());
    EXPECT_EQ(response_error(frame), c.text) << testing::PrintToString(c.value);
  }
}

TEST(RoomHello, NestingBudget) {
  // The record's map takes one unit: 1022 nested arrays inside an undeclared key are skipped, 1023 are not.
  for (int depth : {1022, 1023}) {
    // The required "message" field follows the deep value, so a successful skip must still let the
    // record finish.
    Bytes frame = B{}({0x81}).s("Rejected")({0x82}).s("deep").bytes;
    const Bytes inner = nested_arrays(depth);
    frame.insert(frame.end(), inner.begin(), inner.end());
    const Bytes tail = B{}.s("message").s("m").bytes;
    frame.insert(frame.end(), tail.begin(), tail.end());
    EXPECT_EQ(response_error(frame), depth == 1022 ? "ok" : "depth limit exceeded") << depth;
  }
  // An extension value takes a unit too while it is read.
  for (int depth : {1021, 1022}) {
    // A one-byte fixext 0xD4 ends the nesting here, which lowers the passing depth by one.
    Bytes frame = B{}({0x81}).s("Rejected")({0x82}).s("deep").bytes;
    Bytes inner(static_cast<std::size_t>(depth), 0x91);
    inner.insert(inner.end(), {0xD4, 0x01, 0x00});
    frame.insert(frame.end(), inner.begin(), inner.end());
    const Bytes tail = B{}.s("message").s("m").bytes;
    frame.insert(frame.end(), tail.begin(), tail.end());
    EXPECT_EQ(response_error(frame), depth == 1021 ? "ok" : "depth limit exceeded") << depth;
  }
  // Hostile nesting far beyond the budget stops at the budget.
  Bytes hostile = B{}({0x81}).s("Ok")({0x81}).s("x").bytes;
  // 200000 one-element arrays, far past the 1024 budget.
  const Bytes deep = nested_arrays(200000);
  hostile.insert(hostile.end(), deep.begin(), deep.end());
  EXPECT_EQ(response_error(hostile), "depth limit exceeded");
}

TEST(SocketHello, Bytes) {
  // Zero values still appear as 0x00 under all three keys.
  EXPECT_EQ(written([](Bytes& o) { return rec::write_uni_hello({SocketAddress{5}, 0, 0}, o); }),
            B{}({0x81}).s("Socket")({0x83}).s("address")({0x05}).s("priority")({0x00}).s("label")({0x00}).bytes);
  // The address needs more than 32 bits, so it takes 0xCF. -1 is 0xFF, and 300 takes the uint16
  // form 0xCD 0x01 0x2C.
  EXPECT_EQ(written([](Bytes& o) { return rec::write_uni_hello({SocketAddress{0x1FFFFFFFFFFFFE}, -1, 300}, o); }),
            B{}({0x81})
                .s("Socket")({0x83})
                .s("address")({0xCF, 0x00, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})
                .s("priority")({0xFF})
                .s("label")({0xCD, 0x01, 0x2C})
                .bytes);
}

TEST(SocketHello, Read) {
  const rec::HelloSocket expected{SocketAddress{5}, -3, 7};
  // Forms: keys in any order; an array body with the variant by index; keys given as field indexes
  // with wider integer forms; an unknown string key; and an integer key 7 outside the field range,
  // skipped along with its value.
  const Bytes forms[] = {
      B{}({0x81}).s("Socket")({0x83}).s("label")({0x07}).s("address")({0x05}).s("priority")({0xFD}).bytes,
      B{}({0x81, 0x00, 0x93, 0x05, 0xFD, 0x07}).bytes,
      B{}({0x81, 0x00, 0x83, 0x00, 0xD3, 0, 0, 0, 0, 0, 0, 0, 5, 0x01, 0xD0, 0xFD, 0x02, 0xCC, 0x07}).bytes,
      B{}({0x81}).s("Socket")({0x84}).s("extra")({0x92, 0x81, 0xC0, 0xC0, 0xA1, 'x'}).s("address")({0x05})
          .s("priority")({0xFD}).s("label")({0x07}).bytes,
      B{}({0x81}).s("Socket")({0x84, 0x07, 0xC3}).s("address")({0x05}).s("priority")({0xFD}).s("label")({0x07}).bytes,
  };
  for (const auto& f : forms) {
    auto r = rec::read_uni_hello(f);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), expected);
  }
}

TEST(SocketHello, ReadErrors) {
  struct Case {
    Bytes frame;
    std::string text;
  } cases[] = {
      {B{}({0x81}).s("Socket")({0x92, 0x05, 0x00}).bytes, "invalid length 2, expected struct HelloSocket with 3 elements"},
      {B{}({0x81}).s("Socket")({0x94, 0x05, 0x00, 0x00, 0x00}).bytes, "array had incorrect length, expected 3"},
      {B{}({0x81}).s("Socket")({0x93, 0x05, 0xCE, 0x80, 0, 0, 0, 0x00}).bytes,
       "invalid value: integer `2147483648`, expected i32"},
      {B{}({0x81}).s("Socket")({0x93, 0xFF, 0x00, 0x00}).bytes, "invalid value: integer `-1`, expected u64"},
      {B{}({0x81}).s("Socket")({0x93}).s("x")({0x00, 0x00}).bytes, "invalid type: string \"x\", expected u64"},
      {B{}({0x81}).s("Socket")({0x93, 0x05, 0xCA, 0x3F, 0xC0, 0, 0, 0x00}).bytes,
       "invalid type: floating point `1.5`, expected i32"},
      {B{}({0x81}).s("Socket")({0x82}).s("address")({0x05}).s("address")({0x06}).bytes, "duplicate field `address`"},
      {B{}({0x81}).s("Socket")({0x82}).s("address")({0x05}).s("priority")({0x06}).bytes, "missing field `label`"},
      {B{}({0x81}).s("Socket")({0xC4, 0x00}).bytes, "invalid length 0, expected struct HelloSocket with 3 elements"},
      {B{}({0x81}).s("Socket")({0xC4, 0x03, 0x05, 0x00, 0x00}).bytes,
       "invalid type: integer `5`, expected tuple struct SocketAddress"},
      {B{}({0x81}).s("Socket")({0xC0}).bytes, "invalid type: unit value, expected struct HelloSocket"},
      {B{}({0x81}).s("Socket")({0xA3, 'a', '"', 'b'}).bytes, "invalid type: string \"a\\\"b\", expected struct HelloSocket"},
      {B{}({0x81}).s("Sock")({0x80}).bytes, "unknown variant `Sock`, expected `Socket`"},
      {B{}({0x81, 0x01, 0x80}).bytes, "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {B{}.s("Socket").bytes, "invalid type: unit variant, expected newtype variant"},
      {B{}({0x80}).bytes, "array had incorrect length, expected 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(uni_error(c.frame), c.text) << testing::PrintToString(c.frame);
}

TEST(Calls, Bytes) {
  auto call_bytes = [](const rec::Call& c) { return written([&](Bytes& o) { return rec::write_call(c, o); }); };
  // Each call is a single-entry map from its name to its body.
  EXPECT_EQ(call_bytes(rec::Ping{7}), B{}({0x81}).s("Ping")({0x81}).s("id")({0x07}).bytes);
  EXPECT_EQ(call_bytes(rec::SetChannelMasks{{}, true}),
            B{}({0x81}).s("SetChannelMasks")({0x82}).s("masks")({0x90}).s("reset")({0xC3}).bytes);
  EXPECT_EQ(call_bytes(rec::SendMessage{{rec::PeerId{1}, rec::PeerId{300}}, rec::UserData::binary({1, 2})}),
            B{}({0x81})
                .s("SendMessage")({0x82})
                .s("peer_ids")({0x92, 0x01, 0xCD, 0x01, 0x2C})
                .s("message")({0xC4, 0x02, 0x01, 0x02})
                .bytes);
  EXPECT_EQ(call_bytes(rec::SendMessage{{}, rec::UserData::structured(mp::Value("hi"))}),
            B{}({0x81}).s("SendMessage")({0x82}).s("peer_ids")({0x90}).s("message").s("hi").bytes);
  // With no parts present, the body is the empty map 0x80.
  EXPECT_EQ(call_bytes(rec::ChangeSelf{}), B{}({0x81}).s("ChangeSelf")({0x80}).bytes);
  rec::PeerChange tags_only;
  tags_only.tags = std::vector<std::string>{};
  EXPECT_EQ(call_bytes(rec::ChangeSelf{tags_only}), B{}({0x81}).s("ChangeSelf")({0x81}).s("tags")({0x90}).bytes);
  rec::PeerChange all;
  // Inside a PeerChange, empty binary user data is still written (0xC4 0x00), unlike in the room
  // hello.
  all.user_data = rec::UserData::binary({});
  all.tags = std::vector<std::string>{"a"};
  all.parameters = base::json::Object{};
  EXPECT_EQ(call_bytes(rec::ChangeSelf{all}), B{}({0x81})
                                                  .s("ChangeSelf")({0x83})
                                                  .s("user_data")({0xC4, 0x00})
                                                  .s("tags")({0x91})
                                                  .s("a")
                                                  .s("parameters")({0x80})
                                                  .bytes);
  EXPECT_EQ(rec::debug_string(rec::Ping{7}), "Ping { id: 7 }");
  EXPECT_EQ(rec::debug_string(rec::SetChannelMasks{{{rec::PeerId{0}, ChannelMask{3}}}, false}),
            "SetChannelMasks { masks: [(PeerId(0), ChannelMask(3))], reset: false }");
}

TEST(Calls, StructuredUserDataBecomesBinary) {
  // Structured nil becomes binary holding its own encoding, the single byte 0xC0.
  auto nil = rec::UserData::structured(mp::Value()).to_binary();
  ASSERT_TRUE(nil.ok());
  EXPECT_TRUE(nil.value().is_binary());
  EXPECT_EQ(nil.value().bytes(), Bytes{0xC0});
  auto bin = rec::UserData::binary({1, 2}).to_binary();
  EXPECT_EQ(bin.value().bytes(), (Bytes{1, 2}));
}

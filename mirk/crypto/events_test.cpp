// The cipher's event hook and the "PeerChanged" text it adds to the message stream.
#include "mirk/crypto/events.hpp"

#include <gtest/gtest.h>

#include "mirk/crypto/crypto_test_support.hpp"

using namespace mirk::crypto;
using mirk::crypto::test::Bytes;

// Each text must either parse to the named kind or give nullopt. Both the object form and the
// positional array form are accepted, and an extra field such as "user_data" on PeerLeft is
// ignored. The cases refuse a peer_id outside 0..4294967295, a negative id, a float id, a
// duplicated key, a missing field, a wrong array length, trailing text, a second top-level event,
// an unknown status string and an unknown event name.
TEST(CipherEvents, ParseEvents) {
  struct Case {
    const char* text;
    const char* kind;  // nullptr: not an event
  } cases[] = {
      {R"({"PeerLeft":{"peer_id":7}})", "left"},
      {R"( { "PeerLeft" : [ 7 ] } )", "left"},
      {R"({"PeerLeft":{"peer_id":7,"user_data":1}})", "left"},
      {R"({"PeerLeft":{"peer_id":4294967295}})", "left"},
      {R"({"PeerLeft":{"peer_id":4294967296}})", nullptr},
      {R"({"PeerLeft":{"peer_id":-1}})", nullptr},
      {R"({"PeerLeft":{"peer_id":7.0}})", nullptr},
      {R"({"PeerLeft":{"peer_id":7,"peer_id":8}})", nullptr},
      {R"({"PeerLeft":{}})", nullptr},
      {R"({"PeerLeft":[7,8]})", nullptr},
      {R"({"PeerLeft":{"peer_id":7}} x)", nullptr},
      {R"({"PeerLeft":{"peer_id":7},"PeerJoined":{"peer_id":7}})", nullptr},
      {R"({"RoomStatusChanged":{"message":"","status":"joining"}})", "status"},
      {R"({"RoomStatusChanged":["closed","bye"]})", "status"},
      {R"({"RoomStatusChanged":{"message":"","status":"connected"}})", nullptr},
      {R"({"RoomStatusChanged":{"status":"joined"}})", nullptr},
      {R"({"PeerChanged":{"peer_id":7,"user_data":{"name":"a"}}})", "changed"},
      {R"({"PeerJoined":{"peer_id":7}})", nullptr},
      {"not json", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto e = parse_event(c.text);
    if (c.kind == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.text;
    // The variant has three alternatives, so anything that is neither left nor status is counted
    // as changed.
    const std::string kind = std::holds_alternative<PeerLeftEvent>(*e)            ? "left"
                             : std::holds_alternative<RoomStatusChangedEvent>(*e) ? "status"
                                                                                   : "changed";
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  // The kind check alone does not prove the fields were read, so the array forms are checked by
  // value: [7] gives peer_id 7, and ["closed","bye"] maps by position to status Closed and message
  // "bye".
  EXPECT_EQ(std::get<PeerLeftEvent>(*parse_event(R"({"PeerLeft":[7]})")).peer_id, 7u);
  const auto status = std::get<RoomStatusChangedEvent>(*parse_event(R"({"RoomStatusChanged":["closed","bye"]})"));
  EXPECT_EQ(status.status, RoomStatus::Closed);
  EXPECT_EQ(status.message, "bye");
}

// From the cases, the whole input must be exactly one value, or the result is the array of all its
// bytes: {0x01,0x02} holds two values and gives [1,2]. Integer, boolean and float map keys become
// their JSON text as strings. A nil or NaN key fails the whole conversion. An infinite float
// becomes null. A string that is not UTF-8 becomes its own byte array, a bin becomes its bytes,
// and an extension becomes [type,[data]].
TEST(CipherEvents, PeerChangedUserDataConversion) {
  struct Case {
    Bytes user_data;
    const char* json;
  } cases[] = {
      {{0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA1, 'a'}, R"({"name":"a"})"},
      {{0xC4, 0x02, 0x01, 0x02}, "[1,2]"},
      {{0x01, 0x02}, "[1,2]"},                                  // bytes left over
      {{0x81, 0x01, 0xA1, 'x'}, R"({"1":"x"})"},                // integer key
      {{0x81, 0xC0, 0xA1, 'x'}, "[129,192,161,120]"},           // nil key fails the conversion
      {{0x82, 0xA1, 'b', 0x01, 0xA1, 'a', 0x02}, R"({"b":1,"a":2})"},  // map order kept
      {{0x81, 0xC3, 0xC0}, R"({"true":null})"},
      {{0x81, 0xFF, 0x00}, R"({"-1":0})"},
      {{0x81, 0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0x01}, R"({"1.5":1})"},
      {{0x81, 0xCB, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0, 0x01}, "[129,203,127,248,0,0,0,0,0,0,1]"},  // NaN key
      {{0xCB, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0}, "null"},          // infinite value
      {{0xCA, 0x3F, 0x66, 0x66, 0x66}, "0.9"},                  // f32 shortest
      {{0xA2, 0xFF, 0xFE}, "[255,254]"},                        // string that is not UTF-8
      {{0xA2, 0xC3, 0xA9}, "\"\xC3\xA9\""},
      {{0xA3, 'a', '"', '\n'}, R"("a\"\n")"},
      {{0xD4, 0x05, 0x09}, "[5,[9]]"},                          // extension value
      {{0xC7, 0x02, 0xFE, 0x01, 0x02}, "[-2,[1,2]]"},
      {{0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
      {{0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}, "-9223372036854775808"},
      {{0x92, 0xC2, 0x90}, "[false,[]]"},
      {{}, "[]"},
      {{0x92, 0x01}, "[146,1]"},                                // cut off
      {{0xC1}, "[193]"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_data_json(c.user_data), c.json);
  // peer_changed_json puts the converted user data, not the raw bytes, under "user_data" next to
  // the peer id.
  EXPECT_EQ(peer_changed_json(7, Bytes{0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA1, 'a'}),
            R"({"PeerChanged":{"peer_id":7,"user_data":{"name":"a"}}})");
}

// 0x91 opens a one-element array, so 1024 of them around 0x01 still convert to 1024 '['
// characters. One more level makes the converter give up, and the output falls back to the byte
// list, which starts with 145, the decimal value of 0x91.
TEST(CipherEvents, DeepNestingFallsBackToBytes) {
  Bytes deep(1024, 0x91);
  deep.push_back(0x01);
  EXPECT_EQ(user_data_json(deep).substr(0, 1024), std::string(1024, '['));
  Bytes deeper(1025, 0x91);
  deeper.push_back(0x01);
  EXPECT_EQ(user_data_json(deeper).substr(0, 5), "[145,");
}

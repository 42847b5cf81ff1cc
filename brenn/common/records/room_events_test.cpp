// The typed reading of the server events the client acts on, the message-stream texts it writes itself,
// and the user data written as JSON.
#include "brenn/common/records/room_events.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/records/packed_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace brenn::common::records {
namespace {

namespace mp = msgpack;
using Bytes = std::vector<std::uint8_t>;

mp::Value map(std::vector<std::pair<mp::Value, mp::Value>> entries) {
  mp::Value::Map m;
  for (auto& [k, v] : entries) m.push_back(mp::MapEntry{std::move(k), std::move(v)});
  return mp::Value(std::move(m));
}
mp::Value event(const char* name, mp::Value body) { return map({{mp::Value(name), std::move(body)}}); }
mp::Value joined_body(mp::Value peer) {
  return map({{mp::Value("own_peer_id"), std::move(peer)},
              {mp::Value("room_id"), mp::Value("r")},
              {mp::Value("customer"), mp::Value("c")}});
}
// The JSON form of a packed event, as the program sees it.
std::string json_of(const Bytes& packed) {
  auto read = mp::read_msgpack_value(packed);
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.ok() ? read.value().remaining : 0u, 0u);
  return read.ok() ? value_to_json(read.value().value) : std::string();
}
mp::Value nested(int levels) {
  mp::Value v(1);
  for (int i = 0; i < levels; ++i) v = mp::Value(mp::Value::Array{std::move(v)});
  return v;
}

TEST(RoomEvents, PeerLeftIsReadOnlyWhenWellFormed) {
  struct Case {
    mp::Value event;
    std::optional<std::uint32_t> peer;
  } cases[] = {
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(7)}})), 7},
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(7)}, {mp::Value("user_data"), mp::Value(1)}})), 7},
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(std::uint64_t{0xFFFFFFFF})}})), 0xFFFFFFFFu},
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(std::uint64_t{0x100000000})}})), std::nullopt},
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(-1)}})), std::nullopt},
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(7.0)}})), std::nullopt},
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value("7")}})), std::nullopt},
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(7)}, {mp::Value("peer_id"), mp::Value(8)}})),
       std::nullopt},
      {event("PeerLeft", map({})), std::nullopt},
      {event("PeerLeft", mp::Value(mp::Value::Array{mp::Value(7)})), std::nullopt},
      {map({{mp::Value("PeerLeft"), map({{mp::Value("peer_id"), mp::Value(7)}})},
            {mp::Value("PeerJoined"), map({{mp::Value("peer_id"), mp::Value(7)}})}}),
       std::nullopt},
      {event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(7)}})), std::nullopt},
      // Unknown members are skipped however deep they nest.
      {event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(9)}, {mp::Value("x"), nested(1000)}})), 9},
  };
  for (const auto& c : cases) {
    const EventRecord r = read_event_record(c.event);
    if (c.peer) {
      ASSERT_TRUE(std::holds_alternative<PeerLeftEvent>(r)) << value_to_json(c.event);
      EXPECT_EQ(std::get<PeerLeftEvent>(r).peer_id, *c.peer);
    } else {
      EXPECT_TRUE(std::holds_alternative<OtherEvent>(r)) << value_to_json(c.event);
    }
  }
}

TEST(RoomEvents, JoinedIsReadByItsLeastKey) {
  const JoinedEvent expected{7, "r", "c"};
  struct Case {
    mp::Value event;
    bool joined;
  } cases[] = {
      {event("Joined", joined_body(mp::Value(7))), true},
      // A peer number beyond 32 bits is no peer id of the room's.
      {event("Joined", joined_body(mp::Value(std::uint64_t{0x100000007}))), false},
      {event("Joined", joined_body(mp::Value(-7))), false},
      {event("Joined", joined_body(mp::Value(7.0))), false},
      {event("Joined", map({{mp::Value("own_peer_id"), mp::Value(7)}, {mp::Value("room_id"), mp::Value("r")}})), false},
      {event("Joined", map({{mp::Value("own_peer_id"), mp::Value(7)},
                            {mp::Value("room_id"), mp::Value(mp::String{"\xFF"})},
                            {mp::Value("customer"), mp::Value("c")}})),
       false},
      // A repeated member counts by its last entry.
      {event("Joined", map({{mp::Value("own_peer_id"), mp::Value("x")},
                            {mp::Value("own_peer_id"), mp::Value(7)},
                            {mp::Value("room_id"), mp::Value("r")},
                            {mp::Value("customer"), mp::Value("c")}})),
       true},
      {event("Joined", mp::Value(mp::Value::Array{mp::Value(7), mp::Value("r"), mp::Value("c")})), false},
      {map({{mp::Value("Joined"), joined_body(mp::Value(7))},
            {mp::Value("Zed"), mp::Value(1)},
            {mp::Value(true), mp::Value(1)}}),
       true},
      {map({{mp::Value("Joined"), joined_body(mp::Value(7))}, {mp::Value("Ahead"), mp::Value(1)}}), false},
      {map({{mp::Value("Joined"), joined_body(mp::Value(7))}, {mp::Value(5), mp::Value(1)}}), false},
      // Keys without a name of their own sort by their JSON text: "[", "{" and "null" come after "Joined",
      // a string that is not UTF-8 ("[65,255]") too, whatever its bytes.
      {map({{mp::Value("Joined"), joined_body(mp::Value(7))},
            {mp::Value(mp::Value::Array{}), mp::Value(1)},
            {mp::Value(), mp::Value(1)},
            {map({}), mp::Value(1)},
            {mp::Value(mp::String{"A\xFF"}), mp::Value(1)}}),
       true},
      {map({{mp::Value("Joined"), joined_body(mp::Value(7))}, {mp::Value(-1.5), mp::Value(1)}}), false},
      {map({{mp::Value("Joined"), mp::Value(1)}, {mp::Value("Joined"), joined_body(mp::Value(7))}}), true},
      {event("Left", joined_body(mp::Value(7))), false},
  };
  for (const auto& c : cases) {
    const EventRecord r = read_event_record(c.event);
    EXPECT_EQ(std::holds_alternative<JoinedEvent>(r), c.joined) << value_to_json(c.event);
    if (c.joined) {
      EXPECT_EQ(std::get<JoinedEvent>(r), expected);
    }
  }
}

TEST(RoomEvents, JoinedWithDeepUserDataInItsBodyIsRead) {
  // The body of "Joined" may carry the peers' user data, nested up to the message stream's limit.
  mp::Value::Map body = std::get<mp::Value::Map>(joined_body(mp::Value(7)).storage());
  body.push_back(mp::MapEntry{mp::Value("peers"), nested(1000)});
  const auto e = server_event(event("Joined", mp::Value(std::move(body))));
  EXPECT_EQ(std::get<JoinedEvent>(e.record), (JoinedEvent{7, "r", "c"}));
}

TEST(RoomEvents, StreamTexts) {
  const StreamEvent status = status_event(RoomStatus::Closed, "bye \"now\"");
  EXPECT_EQ(json_of(status.packed), R"({"RoomStatusChanged":{"message":"bye \"now\"","status":"closed"}})");
  EXPECT_EQ(std::get<RoomStatusChangedEvent>(status.record),
            (RoomStatusChangedEvent{RoomStatus::Closed, "bye \"now\""}));
  EXPECT_EQ(json_of(status_event(RoomStatus::Joining, "").packed),
            R"({"RoomStatusChanged":{"message":"","status":"joining"}})");
  EXPECT_EQ(json_of(status_event(RoomStatus::Closed, "a\xFF").packed),
            "{\"RoomStatusChanged\":{\"message\":\"a\xEF\xBF\xBD\",\"status\":\"closed\"}}");
  EXPECT_STREQ(status_name(RoomStatus::Joined), "joined");

  const auto e = server_event(event("PeerLeft", map({{mp::Value("peer_id"), mp::Value(3)}})));
  EXPECT_EQ(json_of(e.packed), R"({"PeerLeft":{"peer_id":3}})");
  EXPECT_EQ(std::get<PeerLeftEvent>(e.record).peer_id, 3u);
  // A key without a name of its own is named by its JSON text, and the event goes on.
  EXPECT_EQ(json_of(server_event(event("PeerLeft", map({{mp::Value(), mp::Value(3)}}))).packed),
            R"({"PeerLeft":{"null":3}})");
  // Bytes stay bytes in the packed form: binary, and a string that is not UTF-8.
  const Bytes big(100000, 7);
  const auto packed = server_event(event("MessageReceived", map({{mp::Value("message"), mp::Value(mp::Binary{big})},
                                                                 {mp::Value("x"), mp::Value(mp::String{"\xFF"})}})))
                          .packed;
  EXPECT_LT(packed.size(), big.size() + 64);
  EXPECT_EQ(mp::read_msgpack_value(packed).value().value,
            event("MessageReceived", map({{mp::Value("message"), mp::Value(mp::Binary{big})},
                                          {mp::Value("x"), mp::Value(mp::Binary{{0xFF}})}})));
}

TEST(RoomEvents, KeysWithoutANameOfTheirOwnAreNamedByTheirJsonText) {
  struct Case {
    mp::Value key;
    const char* name;
  } cases[] = {
      {mp::Value("k\u00e9"), "k\u00e9"},
      {mp::Value(true), "true"},
      {mp::Value(-3), "-3"},
      {mp::Value(1.5), "1.5"},
      {mp::Value(0.9f), "0.9"},
      {mp::Value(), "null"},
      {mp::Value(std::nan("")), "null"},
      {mp::Value(mp::Value::Array{mp::Value(1), mp::Value("a")}), R"([1,"a"])"},
      {map({{mp::Value("a"), mp::Value(1)}, {mp::Value(), mp::Value(2)}}), R"({"a":1,"null":2})"},
      {mp::Value(mp::Binary{{0xFF, 0x00}}), "[255,0]"},
      {mp::Value(mp::Binary{{'h', 'i'}}), "[104,105]"},
      {mp::Value(mp::String{"\xFF"}), "[255]"},
      {mp::Value(mp::Ext{3, {1}}), "[3,[1]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_name(c.key).value_or("(none)"), c.name) << c.name;
  EXPECT_EQ(value_to_json(map({{mp::Value(mp::Value::Array{mp::Value()}), mp::Value("x")}})), R"({"[null]":"x"})");
}

// {K_d: nil} packed, K_1 = {nil: nil}, K_d = {K_(d-1): nil}: its key's JSON text doubles per level.
Bytes nested_key(int depth) {
  Bytes out(static_cast<std::size_t>(depth) + 1, 0x81);
  out.insert(out.end(), static_cast<std::size_t>(depth) + 2, 0xC0);
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// {{{{{S: nil}: nil}: nil}: nil}: nil} packed, S a string of `controls` control characters (each escaped
// again at every level) and `letters` letters: 26 bytes named by 272 characters, exactly their bound, for
// (8, 7); 23 bytes by 249, one past theirs, for (7, 5).
Bytes escaped_key(int controls, int letters) {
  Bytes out(5, 0x81);
  out.push_back(static_cast<std::uint8_t>(0xA0 + controls + letters));
  out.insert(out.end(), static_cast<std::size_t>(controls), 0x01);
  out.insert(out.end(), static_cast<std::size_t>(letters), 'x');
  out.insert(out.end(), 5, 0xC0);
  return out;
}

TEST(RoomEvents, KeysInsideKeysAreNamedWithinABoundedMultipleOfTheirBytes) {
  // The deepest key within the bound keeps its full JSON text; one level more has none.
  auto within = mp::read_msgpack_value(nested_key(4)).value().value;
  auto& k4 = std::get<mp::Value::Map>(within.storage()).front().key;
  EXPECT_EQ(key_name(k4), R"({"{\"{\\\"{\\\\\\\"null\\\\\\\":null}\\\":null}\":null}":null})");
  auto past = mp::read_msgpack_value(nested_key(6)).value().value;
  EXPECT_EQ(key_name(std::get<mp::Value::Map>(past.storage()).front().key), std::nullopt);
  EXPECT_EQ(value_to_json(past), "null");
  // At the bound itself: a name exactly key_name_bound of its key's bytes long keeps it.
  const Bytes at_bound = escaped_key(8, 7);
  EXPECT_EQ(key_name(mp::read_msgpack_value(at_bound).value().value).value_or("").size(), key_name_bound(26));

  // The walk finds keys wherever maps sit: in arrays, under string keys, inside values, after binary.
  const Bytes deep = nested_key(6);  // {K_6: nil}
  struct Case {
    const char* what;
    Bytes packed;
    bool within;
  } cases[] = {
      {"the value itself", deep, false},
      {"a thousand levels", nested_key(1000), false},
      {"under a string key", concat({{0x81, 0xA1, 'a'}, deep}), false},
      {"second item of an array", concat({{0x92, 0x01}, deep}), false},
      {"after binary and a nil key", concat({{0x82, 0xC4, 0x01, 0xFF, 0x01, 0xC0}, deep}), false},
      {"a map value whose key is deep", concat({{0x81, 0xA1, 'a'}, nested_key(7)}), false},
      {"a name exactly at its bound", concat({{0x81}, at_bound, {0xC0}}), true},
      {"a name a character past its bound", concat({{0x81}, escaped_key(7, 5), {0xC0}}), false},
      {"shallow keys of every kind", concat({{0x84, 0xC0, 0x01, 0x05, 0x02, 0xC4, 0x02, 0xFF, 0xFE, 0x03}, nested_key(4), {0x04}}), true},
      {"deep values, string keys", concat({{0x81, 0xA1, 'a'}, Bytes(500, 0x91), {0xC0}}), true},
      {"a key that is cut off", {0x81, 0x81, 0xC0}, false},
      {"a value cut off after its keys", {0x82, 0xA1, 'a', 0x01, 0xA1, 'b'}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_within_bound(c.packed), c.within) << c.what;
}

TEST(RoomEvents, UserDataJson) {
  struct Case {
    Bytes user_data;
    const char* json;
  } cases[] = {
      {{0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA1, 'a'}, R"({"name":"a"})"},
      {{0xC4, 0x02, 0x01, 0x02}, "[1,2]"},
      {{0x01, 0x02}, "[1,2]"},                                  // bytes left over
      {{0x81, 0x01, 0xA1, 'x'}, R"({"1":"x"})"},                // integer key
      {{0x81, 0xC0, 0xA1, 'x'}, R"({"null":"x"})"},             // nil key: named by its JSON text
      {{0x82, 0xA1, 'b', 0x01, 0xA1, 'a', 0x02}, R"({"b":1,"a":2})"},  // map order kept
      {{0x81, 0xC3, 0xC0}, R"({"true":null})"},
      {{0x81, 0xFF, 0x00}, R"({"-1":0})"},
      {{0x81, 0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0x01}, R"({"1.5":1})"},
      {{0x81, 0xCB, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0, 0x01}, R"({"null":1})"},  // NaN key
      {{0xCB, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0}, "null"},          // infinite value
      {{0xCA, 0x3F, 0x66, 0x66, 0x66}, "0.9"},                  // f32 shortest
      {{0xA2, 0xFF, 0xFE}, "[255,254]"},                        // string that is not UTF-8
      {{0x81, 0xA1, 0xFF, 0x01}, R"({"[255]":1})"},             // key that is not UTF-8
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
  EXPECT_EQ(json_of(peer_changed_event(7, Bytes{0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA1, 'a'})),
            R"({"PeerChanged":{"peer_id":7,"user_data":{"name":"a"}}})");
}

TEST(RoomEvents, DeepUserDataFallsBackToBytes) {
  Bytes deep(1023, 0x91);
  deep.push_back(0x01);
  EXPECT_EQ(user_data_json(deep).substr(0, 1024), std::string(1023, '[') + "1");
  Bytes deeper(1024, 0x91);
  deeper.push_back(0x01);
  EXPECT_EQ(user_data_json(deeper).substr(0, 5), "[145,");
  // An empty array takes a level as any value does: past the limit it falls back too.
  Bytes deeper_empty(1025, 0x91);
  deeper_empty.back() = 0x90;
  EXPECT_EQ(user_data_json(deeper_empty).substr(0, 5), "[145,");
  Bytes deep_empty(1024, 0x91);
  deep_empty.back() = 0x90;
  EXPECT_EQ(user_data_json(deep_empty).substr(0, 1025), std::string(1024, '[') + "]");
}

// A peer's user data reads alike on the room's two ways to the message stream, at and one level past the
// deepest level user data may take: as the filter hands it on inside the server's event, and as the
// cipher's own PeerChanged event carries it; both as the value reader at that limit reads it.
TEST(RoomEvents, UserDataReadsAlikeOnEveryPathAtTheDeepestLevel) {
  const auto nested = [](std::size_t arrays, Bytes bottom) {
    Bytes out(arrays, 0x91);
    out.insert(out.end(), bottom.begin(), bottom.end());
    return out;
  };
  const std::size_t n = common::json::kUserDataLevels;
  for (const Bytes& bottom :
       {Bytes{0x01}, Bytes{0x90}, Bytes{0x80}, Bytes{0xC4, 0x01, 0x07}, Bytes{0xD4, 0x01, 0x07}}) {
    for (std::size_t level : {n, n + 1}) {
      const Bytes user_data = nested(level - 1, bottom);
      SCOPED_TRACE("bottom " + std::to_string(bottom.front()) + " at level " + std::to_string(level));
      mp::Value::Map body;
      body.push_back(mp::MapEntry{mp::Value("peer_id"), mp::Value(std::uint64_t{7})});
      body.push_back(mp::MapEntry{mp::Value("user_data"), mp::Value(mp::Binary{})});
      mp::Value::Map event;
      event.push_back(mp::MapEntry{mp::Value("PeerChanged"), mp::Value(std::move(body))});
      const Bytes handed_on = server_event(mp::Value(std::move(event)), UserDataMember{"user_data", user_data}).packed;
      EXPECT_TRUE(handed_on == peer_changed_event(7, user_data));
      const bool structured = level <= n;
      EXPECT_EQ(mp::read_msgpack_value(user_data, static_cast<std::uint16_t>(n)).ok(), structured);
      EXPECT_EQ(std::holds_alternative<mp::Binary>(user_data_value(user_data).storage()), !structured);
    }
  }
}

}  // namespace
}  // namespace brenn::common::records

namespace brenn::common::records {
namespace {

// The room's worker writes an event's compact form straight from its bytes: the same bytes as writing the
// value they decode to, for every form of every kind (numbers in forms longer than they need, a signed form
// of a positive number, strings that are not UTF-8, extension values, nested containers in 16-bit forms,
// repeated and further entries), with the user data of a member in place or appended, and the same record.
TEST(RoomEvents, AnEventIsWrittenFromItsBytesAsFromItsValue) {
  const Bytes body = {
      0xDE, 0x00, 0x0C,                                             // map 16 of 12
      0xA1, 'a',  0xD0, 0x05,                                        // int 8: 5
      0xA1, 'b',  0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // int 64: -1
      0xA1, 'c',  0xCE, 0x00, 0x00, 0x00, 0x07,                      // uint 32: 7
      0xA1, 'd',  0xD9, 0x02, 'h',  'i',                              // str 8
      0xA1, 'e',  0xA1, 0xFF,                                        // a str that is not UTF-8
      0xA1, 'f',  0xCA, 0x3F, 0xC0, 0x00, 0x00,                      // float 32: 1.5
      0xA1, 'g',  0xCB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A,  // float 64: 0.1
      0xA1, 'h',  0xC7, 0x01, 0x02, 0x09,                            // ext 8 of 1 byte
      0xA1, 'i',  0xC5, 0x00, 0x01, 0x07,                            // bin 16
      0xA1, 'j',  0xDC, 0x00, 0x02, 0xC0, 0xC3,                      // array 16
      0xDA, 0x00, 0x01, 'k',  0xDF, 0x00, 0x00, 0x00, 0x01, 0x01, 0xC2,  // map 32 under a str 16 key
      0xA1, 'a',  0xD1, 0xFF, 0x00,                                  // "a" again: int 16 -256
  };
  Bytes bytes = {0x83, 0xA1, 'X'};
  bytes.insert(bytes.end(), body.begin(), body.end());
  for (const Bytes& more : {Bytes{0xA1, 'Y', 0xC0}, Bytes{0xA6, 'J', 'o', 'i', 'n', 'e', 'd'}})
    bytes.insert(bytes.end(), more.begin(), more.end());
  const Bytes joined = mp::write_msgpack_value(joined_body(mp::Value(9))).value();
  bytes.insert(bytes.end(), joined.begin(), joined.end());

  const auto packed = PackedEvent::of(bytes);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->name(), "X");
  mp::Value value = mp::read_msgpack_value(bytes).value().value;
  const StreamEvent plain = server_event(value);
  EXPECT_EQ(server_event(*packed).packed, plain.packed);
  EXPECT_EQ(server_event(*packed).record, plain.record);
  EXPECT_EQ(plain.record, EventRecord(JoinedEvent{9, "r", "c"}));
  for (const char* name : {"a", "d", "k"}) {
    SCOPED_TRACE(name);
    const UserDataMember member{name, {0x92, 0x01, 0xC0}};
    EXPECT_EQ(server_event(*packed, member).packed, server_event(value, member).packed);
  }
  const UserDataMember added{"user_data", {0xC1}};
  auto& members = std::get<mp::Value::Map>(std::get<mp::Value::Map>(value.storage()).front().value.storage());
  members.push_back(mp::MapEntry{mp::Value("user_data"), mp::Value()});
  EXPECT_EQ(server_event(*packed, added, /*append=*/true).packed, server_event(value, added).packed);
  // No event: not a map, an empty map, a first key that is no string, a first value that is no map.
  for (const Bytes& no_event : {Bytes{0x91, 0xC0}, Bytes{0x80}, Bytes{0x81, 0x01, 0x80}, Bytes{0x81, 0xA1, 'X', 0x01}})
    EXPECT_FALSE(PackedEvent::of(no_event));
}

}  // namespace
}  // namespace brenn::common::records

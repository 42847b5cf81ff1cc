// Server events through the room filter, outgoing calls, the room state kept for reconnects, the
// gateway reply, the connect decision, errors and the back-off table.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "brenn/client_lib/connect.hpp"
#include "brenn/client_lib/gateway.hpp"
#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/client_lib/room/worker.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/records/json_records.hpp"
#include "brenn/common/room/streams.hpp"

namespace brenn::client {
namespace {

namespace mp = common::msgpack;
using common::records::UserData;

// Builds the map with push_back in the given order, so duplicate keys stay as separate entries;
// the big-message test relies on this for its event with two "user_data" members.
mp::Value map(std::vector<std::pair<mp::Value, mp::Value>> entries) {
  mp::Value::Map m;
  for (auto& [k, v] : entries) m.push_back(mp::MapEntry{std::move(k), std::move(v)});
  return mp::Value(std::move(m));
}
// A server event has the shape of a one-entry map from the event's name to its body map.
mp::Value event(const char* name, mp::Value body) { return map({{mp::Value(name), std::move(body)}}); }
mp::Value bin(std::vector<std::uint8_t> b) { return mp::Value(mp::Binary{std::move(b)}); }
// Unwraps the write result directly; every value packed here is expected to be writable.
std::vector<std::uint8_t> pack(const mp::Value& v) { return mp::write_msgpack_value(v).value(); }
// The JSON form of a delivered event, as the program sees it.
std::string json_of(const RpcEvent& e) {
  // The delivered event must be exactly one MessagePack value with no bytes left over; if it is
  // not, the empty string returned makes the caller's JSON comparison fail.
  auto read = mp::read_msgpack_value(e.packed);
  EXPECT_TRUE(read.ok() && read.value().remaining == 0);
  return read.ok() ? value_to_json(read.value().value) : std::string();
}

// Records its calls; refuses what `refuse` says; otherwise returns `replace` (if set) or the input.
class ScriptedFilter : public RoomFilter {
 public:
  // When both are set, refusing wins over replacing: answer checks refuse first.
  bool refuse = false;
  std::optional<Bytes> replace;
  // One entry per filter call, as the peer id and the bytes the filter was given; the outgoing
  // hooks record peer 0.
  std::vector<std::pair<std::uint32_t, Bytes>> calls;

  // The call is recorded before the decision, so refused calls are counted too.
  std::optional<Bytes> answer(std::uint32_t peer, Bytes data) {
    calls.emplace_back(peer, data);
    if (refuse) return std::nullopt;
    if (replace) return replace;
    return data;
  }
  std::optional<Bytes> outgoing_user_data(Bytes d) override { return answer(0, std::move(d)); }
  std::optional<Bytes> incoming_user_data(std::uint32_t p, Bytes d) override { return answer(p, std::move(d)); }
  std::optional<Bytes> outgoing_message(Bytes d) override { return answer(0, std::move(d)); }
  std::optional<Bytes> incoming_message(std::uint32_t p, Bytes d) override { return answer(p, std::move(d)); }
};

// The downstream callback captures this, so a Fixture must stay where it was built; moving or
// copying it would leave the callback writing into the old object.
struct Fixture {
  std::vector<RoomEvent> events;
  std::shared_ptr<RoomHandle> room;
  Fixture(common::records::HelloRoom hello = common::records::HelloRoom::from_token("t")) {
    auto downstream = std::make_shared<Downstream>([this](RoomEvent e) { events.push_back(std::move(e)); });
    // No connection, an empty pool pointer and a fresh command channel: the room is driven only by
    // the calls the tests make on it.
    room = std::make_shared<RoomHandle>(std::nullopt, std::weak_ptr<ConnectionPool>{},
                                        std::make_shared<CommandChannel>(), std::move(hello), downstream, 1);
  }
  // A copy of the join record, read under its lock.
  RoomState state() const {
    // Returns a copy, so callers can inspect the state after the lock is gone.
    RoomHandle::StateLock lock(*room);
    return room->state();
  }
};

// Each line reads "target LEVEL message", the form the filter test compares against.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    base::set_log_receiver([this](const base::LogEvent& e) {
      lines.push_back(std::string(e.target) + " " + base::level_name(e.level) + " " + std::string(e.message));
    });
  }
  // Clears the receiver because the installed lambda captures this and must not outlive the
  // capture.
  ~LogCapture() { base::set_log_receiver({}); }
};

// Each case packs one server event, runs it through handle_room_message with a scripted filter,
// and checks the JSON delivered (or that nothing was), the number of filter calls and the debug
// line.
TEST(RoomEvents, ServerEventsThroughTheFilter) {
  struct Case {
    const char* name;
    mp::Value event;
    bool refuse;
    std::optional<Bytes> replace;
    // An empty optional means the event must not reach the downstream at all.
    std::optional<std::string> json;  // nothing: dropped
    std::size_t filter_calls;
    std::string log;                  // expected debug text, if any
  };
  // Serves both as bytes a filter hands back and as user data sent by a peer; either way it shows
  // as the object {"name":"a"}.
  const Bytes packed_map = pack(map({{mp::Value("name"), mp::Value("a")}}));
  std::vector<Case> cases = {
      {"joined peer without user data, filter keeps the empty bytes",
       event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(7)}})), false, std::nullopt,
       R"({"PeerJoined":{"peer_id":7}})", 1, ""},
      {"joined peer whose user data the filter refuses shows empty user data",
       event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(7)}, {mp::Value("user_data"), bin({1, 2})}})), true,
       std::nullopt, R"({"PeerJoined":{"peer_id":7,"user_data":[]}})", 1, ""},
      {"joined peer without user data gets what the filter adds",
       event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(7)}})), false, packed_map,
       R"({"PeerJoined":{"peer_id":7,"user_data":{"name":"a"}}})", 1, ""},
      {"changed user data refused by the filter drops the event",
       event("PeerChanged", map({{mp::Value("peer_id"), mp::Value(7)}, {mp::Value("user_data"), bin({1})}})), true,
       std::nullopt, std::nullopt, 1, "dropped event because filter dropped user_data"},
      {"change without user data passes without a filter call",
       event("PeerChanged", map({{mp::Value("peer_id"), mp::Value(7)}})), true, std::nullopt,
       R"({"PeerChanged":{"peer_id":7}})", 0, ""},
      {"changed user data that is one MessagePack map shows as an object",
       event("PeerChanged", map({{mp::Value("peer_id"), mp::Value(7)}, {mp::Value("user_data"), bin(packed_map)}})),
       false, std::nullopt, R"({"PeerChanged":{"peer_id":7,"user_data":{"name":"a"}}})", 1, ""},
      {"changed user data that is no single value shows as bytes",
       event("PeerChanged", map({{mp::Value("peer_id"), mp::Value(7)}, {mp::Value("user_data"), bin({0xC0, 0xC0})}})),
       false, std::nullopt, R"({"PeerChanged":{"peer_id":7,"user_data":[192,192]}})", 1, ""},
      {"a text message is dropped",
       event("MessageReceived",
             map({{mp::Value("sender_peer_id"), mp::Value(7)}, {mp::Value("message"), mp::Value("hi")}})),
       false, std::nullopt, std::nullopt, 0, "dropped event because message must be binary"},
      {"a message the filter refuses is dropped",
       event("MessageReceived", map({{mp::Value("sender_peer_id"), mp::Value(7)}, {mp::Value("message"), bin({5})}})),
       true, std::nullopt, std::nullopt, 1, "dropped event because filter dropped message"},
      {"a message passes as its value",
       event("MessageReceived", map({{mp::Value("sender_peer_id"), mp::Value(7)}, {mp::Value("message"), bin({5})}})),
       false, std::nullopt, R"({"MessageReceived":{"sender_peer_id":7,"message":5}})", 1, ""},
      {"negative peer id", event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(-1)}})), false, std::nullopt,
       std::nullopt, 0, "dropped event because invalid peer id"},
      {"missing peer id", event("PeerJoined", map({})), false, std::nullopt, std::nullopt, 0,
       "dropped event because invalid peer id"},
      {"peer id beyond 32 bits", event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(std::uint64_t{1} << 32)}})),
       false, std::nullopt, std::nullopt, 0, "dropped event because invalid peer id"},
      {"first value not a map", event("PeerJoined", mp::Value(3)), false, std::nullopt, std::nullopt, 0, ""},
      {"not a map at all", mp::Value(mp::Value::Array{}), false, std::nullopt, std::nullopt, 0, ""},
      {"an empty map", map({}), false, std::nullopt, std::nullopt, 0, ""},
      {"unknown events pass unchanged, further entries kept",
       map({{mp::Value("Other"), map({{mp::Value(1), mp::Value(2.5)}})}, {mp::Value("x"), mp::Value(mp::Nil{})}}),
       false, std::nullopt, R"({"Other":{"1":2.5},"x":null})", 0, ""},
      {"a key without a name of its own is named by its JSON text",
       event("Other", map({{mp::Value(mp::Value::Array{}), mp::Value(1)}})), false, std::nullopt,
       R"({"Other":{"[]":1}})", 0, ""},
      {"user data with a nil key passes",
       event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(7)},
                                {mp::Value("user_data"), bin(pack(map({{mp::Value(), mp::Value("x")}})))}})),
       false, std::nullopt, R"({"PeerJoined":{"peer_id":7,"user_data":{"null":"x"}}})", 1, ""},
  };
  // A fresh room, filter and log capture per case keep events, calls and log lines from leaking
  // between cases.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ScriptedFilter filter;
    filter.refuse = c.refuse;
    filter.replace = c.replace;
    LogCapture log;
    // Dropping an event is not an error: every case returns ok, and only the delivered events
    // differ.
    auto r = handle_room_message(f.room, filter, pack(c.event));
    ASSERT_TRUE(r.ok());
    if (c.json) {
      ASSERT_EQ(f.events.size(), 1u);
      EXPECT_EQ(json_of(std::get<RpcEvent>(f.events[0])), *c.json);
    } else {
      EXPECT_TRUE(f.events.empty());
    }
    EXPECT_EQ(filter.calls.size(), c.filter_calls);
    if (c.filter_calls > 0) {
      // The filter sees the id of the peer the event names, here 7 in every case that calls it.
      EXPECT_EQ(filter.calls[0].first, 7u);
    }
    // An empty expected log means the log is not checked for that case.
    if (!c.log.empty()) {
      ASSERT_EQ(log.lines.size(), 1u);
      // Drops caused by the filter or by a bad peer id log at debug level under the filter's
      // target.
      EXPECT_EQ(log.lines[0], "brenn_client_lib::room::filter DEBUG " + c.log);
    }
  }
}

// The room's worker hands user data and messages on as the bytes the filter gave back: a message of
// millions of values is never built into a value (nor written again) on the pool's thread, however big.
TEST(RoomEvents, UserDataLeavesTheHandlersAsTheFiltersBytes) {
  // Hands each incoming buffer back unchanged and remembers where it lay, so the test can tell the
  // bytes were neither copied nor rebuilt.
  struct KeepingFilter final : RoomFilter {
    const std::uint8_t* given = nullptr;  // the buffer handed back
    std::optional<Bytes> outgoing_user_data(Bytes d) override { return d; }
    std::optional<Bytes> incoming_user_data(std::uint32_t, Bytes d) override { return keep(std::move(d)); }
    std::optional<Bytes> outgoing_message(Bytes d) override { return d; }
    std::optional<Bytes> incoming_message(std::uint32_t, Bytes d) override { return keep(std::move(d)); }
    std::optional<Bytes> keep(Bytes d) {
      given = d.data();
      return d;
    }
  };
  // A thousand empty arrays make the payload; its packed form is the binary the events carry.
  mp::Value::Array items(1000, mp::Value(mp::Value::Array{}));
  const Bytes message = pack(mp::Value(std::move(items)));
  struct Case {
    const char* name;
    mp::Value event;
  } cases[] = {
      {"a message", event("MessageReceived",
                          map({{mp::Value("sender_peer_id"), mp::Value(7)}, {mp::Value("message"), bin(message)}}))},
      {"changed user data",
       event("PeerChanged", map({{mp::Value("peer_id"), mp::Value(7)}, {mp::Value("user_data"), bin(message)}}))},
      {"a joining peer's user data, with a member of the same name after it",
       event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(7)},
                                {mp::Value("user_data"), bin(message)},
                                {mp::Value("user_data"), bin({1})}}))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    KeepingFilter filter;
    const Bytes bytes = pack(c.event);
    // Reads the packed event in place; the test then checks that handling it leaves the user data
    // as bytes.
    const auto event = common::records::PackedEvent::of(bytes);
    ASSERT_TRUE(event);
    auto handled = handle_event(f.room, filter, *event);
    ASSERT_TRUE(handled && handled->user_data);
    // The pointer the handler returns equals the one the filter handed back, so the filter's
    // buffer went out as it was.
    EXPECT_EQ(handled->user_data->bytes.data(), filter.given);  // not copied, nor read and written again
    // Written, the event reads as the one the bytes make.
    mp::Value expected = c.event;
    // The expected event swaps the body's second entry, the handed binary, for the value it packs;
    // in the third case the later "user_data" entry stays binary, since only the first is handed
    // over.
    std::get<mp::Value::Map>(std::get<mp::Value::Map>(expected.storage()).front().value.storage())[1].value =
        unpack_value(message);
    EXPECT_EQ(mp::read_msgpack_value(written_event(*event, *handled).packed).value().value, expected);

    // A big message's path: the bytes are moved out of the event's own buffer (not copied) and handed to
    // the filter, and the event that is left writes as the whole one.
    Bytes owned = bytes;
    const std::uint8_t* buffer = owned.data();
    const auto whole = common::records::PackedEvent::of(owned);
    // take_handed_bytes moves the binary out of owned; the remaining buffer holds only the small
    // rest of the event, hence under 64 bytes after a payload of a thousand items.
    auto taken = take_handed_bytes(owned, *whole);
    ASSERT_TRUE(taken);
    // The taken bytes still lie in owned's original buffer: moved, not copied.
    EXPECT_EQ(taken->bytes.data(), buffer);
    EXPECT_EQ(taken->bytes, message);
    EXPECT_LT(owned.size(), 64u);
    // Handling the taken event with its bytes given separately must end the same way as handling
    // the whole event.
    auto from_taken = handle_event(f.room, filter, taken->event, nullptr, &taken->bytes);
    ASSERT_TRUE(from_taken && from_taken->user_data);
    EXPECT_EQ(filter.given, buffer);
    EXPECT_EQ(mp::read_msgpack_value(written_event(taken->event, *from_taken).packed).value().value, expected);
  }
  // Events that hand no binary bytes keep theirs.
  for (const mp::Value& kept : {event("MessageReceived", map({{mp::Value("message"), mp::Value("text")}})),
                                event("PeerJoined", map({{mp::Value("peer_id"), mp::Value(7)}})),
                                event("Payload", map({{mp::Value("message"), bin({1, 2})}}))}) {
    Bytes owned = pack(kept);
    const Bytes before = owned;
    const auto e = common::records::PackedEvent::of(owned);
    ASSERT_TRUE(e);
    EXPECT_FALSE(take_handed_bytes(owned, *e));
    EXPECT_EQ(owned, before);
  }
}

// Joined sets the own peer id and the room id; NewReconnectToken replaces the token kept for
// reconnects. Both events are still delivered to the application.
TEST(RoomEvents, JoinedAndReconnectTokenUpdateTheRoomState) {
  Fixture f;
  NoFilter filter;
  // Builds a Joined event with the three given members, so each test input changes one of them.
  auto joined = [](mp::Value own, mp::Value room_id, mp::Value customer) {
    return pack(event("Joined", map({{mp::Value("own_peer_id"), std::move(own)},
                                     {mp::Value("room_id"), std::move(room_id)},
                                     {mp::Value("customer"), std::move(customer)}})));
  };
  ASSERT_TRUE(handle_room_message(f.room, filter, joined(mp::Value(9), mp::Value("lobby"), mp::Value("c"))).ok());
  EXPECT_EQ(f.room->own_peer_id(), std::optional<std::uint32_t>(9));
  EXPECT_EQ(*f.state().room_id, "lobby");

  // A Joined whose peer id lies beyond 32 bits is dropped and counted; any other malformed Joined is delivered.
  // Either way the room keeps what it had.
  const std::vector<std::uint8_t> dropped[] = {
      joined(mp::Value(std::uint64_t{1} << 32), mp::Value("r"), mp::Value("c")),
      joined(mp::Value(~std::uint64_t{0}), mp::Value("r"), mp::Value("c")),
  };
  // A room id that is no string, a nil customer, a negative id or an id given as a string: each is
  // delivered as an event but changes no state.
  const std::vector<std::uint8_t> delivered[] = {
      joined(mp::Value(4), mp::Value(5), mp::Value("c")),
      joined(mp::Value(4), mp::Value("r"), mp::Value()),
      joined(mp::Value(-4), mp::Value("r"), mp::Value("c")),
      joined(mp::Value("4"), mp::Value("r"), mp::Value("c")),
  };
  for (const auto& bytes : dropped) ASSERT_TRUE(handle_room_message(f.room, filter, bytes).ok());
  for (const auto& bytes : delivered) ASSERT_TRUE(handle_room_message(f.room, filter, bytes).ok());
  EXPECT_EQ(f.room->own_peer_id(), std::optional<std::uint32_t>(9));
  EXPECT_EQ(*f.state().room_id, "lobby");
  EXPECT_EQ(f.room->events_dropped(), std::size(dropped));
  // The first valid Joined plus the four delivered ones; index 3 is the third delivered, the one
  // whose peer id is -4, which the JSON keeps negative.
  ASSERT_EQ(f.events.size(), 1 + std::size(delivered));
  EXPECT_EQ(json_of(std::get<RpcEvent>(f.events[3])), R"({"Joined":{"own_peer_id":-4,"room_id":"r","customer":"c"}})");
  // Keeps only the first event so the indexes below count from a known start.
  f.events.erase(f.events.begin() + 1, f.events.end());
  // The largest peer id of 32 bits is one.
  ASSERT_TRUE(handle_room_message(f.room, filter, joined(mp::Value(std::uint64_t{0xFFFFFFFF}), mp::Value("r2"), mp::Value("c"))).ok());
  EXPECT_EQ(f.room->own_peer_id(), std::optional<std::uint32_t>(0xFFFFFFFF));

  ASSERT_TRUE(
      handle_room_message(f.room, filter, pack(event("NewReconnectToken", map({{mp::Value("token"), mp::Value("t2")}}))))
          .ok());
  EXPECT_EQ(f.state().token, "t2");
  // The valid Joined at index 1 and the token event at index 2 follow the kept first event.
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(json_of(std::get<RpcEvent>(f.events[2])), R"({"NewReconnectToken":{"token":"t2"}})");
}

// Input that holds no complete value cannot be read, and handle_room_message reports a Decode
// error, which ends the connection.
TEST(RoomEvents, UndecodableMessageEndsTheConnection) {
  Fixture f;
  NoFilter filter;
  for (std::vector<std::uint8_t> bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x81, 0xA1},
                                          std::vector<std::uint8_t>{0xC1}}) {
    auto r = handle_room_message(f.room, filter, bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<RoomError::Decode>());
  }
  // Bytes after the first value are ignored.
  auto bytes = pack(event("X", map({})));
  bytes.push_back(0xC1);
  EXPECT_TRUE(handle_room_message(f.room, filter, bytes).ok());
  EXPECT_EQ(f.events.size(), 1u);
}

// Each 0x91 byte opens one more nested array; 1023 of them read under kValueDepthLimit, 1024 do
// not.
TEST(RoomEvents, NestingBeyondTheLimitIsADecodeError) {
  using brenn::common::msgpack::read_msgpack_value;
  std::vector<std::uint8_t> deep(1024, 0x91);
  deep.push_back(0xC0);
  EXPECT_FALSE(read_msgpack_value(deep, kValueDepthLimit).ok());
  std::vector<std::uint8_t> ok(1023, 0x91);
  ok.push_back(0xC0);
  EXPECT_TRUE(read_msgpack_value(ok, kValueDepthLimit).ok());
  // A count far beyond the input fails without allocating for it.
  EXPECT_FALSE(read_msgpack_value(std::vector<std::uint8_t>{0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, kValueDepthLimit).ok());
}

// Values that JSON cannot show directly get a fixed form: infinity becomes null, a string that is
// not UTF-8 becomes its byte list, an ext becomes [type, bytes], and map keys that are not strings
// take their JSON text.
TEST(RoomEvents, ValuesAsJson) {
  struct Case {
    mp::Value value;
    const char* json;
  };
  std::vector<Case> cases = {
      {mp::Value(mp::Value::Array{mp::Value(true), mp::Value(-3), mp::Value(1.5f), mp::Value(0.1)}), "[true,-3,1.5,0.1]"},
      {mp::Value(std::numeric_limits<double>::infinity()), "null"},
      {mp::Value(mp::String{"\xff"}), "[255]"},
      {mp::Value(mp::Ext{-2, {1, 2}}), "[-2,[1,2]]"},
      {map({{mp::Value(true), mp::Value(1)}, {mp::Value(-1), mp::Value(2)}}), R"({"true":1,"-1":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_json(c.value), c.json) << c.json;
  // A NaN key has the JSON text null, so its key reads "null".
  EXPECT_EQ(value_to_json(map({{mp::Value(std::nan("")), mp::Value(1)}})), R"({"null":1})");
}

// Bytes that hold exactly one value unpack to it; anything else, including two values or none,
// comes back as binary of the same bytes.
TEST(RoomEvents, UnpackValue) {
  EXPECT_EQ(unpack_value(std::vector<std::uint8_t>{0xC0}), mp::Value(mp::Nil{}));
  EXPECT_EQ(unpack_value(std::vector<std::uint8_t>{0xC0, 0xC0}), bin({0xC0, 0xC0}));
  EXPECT_EQ(unpack_value(std::vector<std::uint8_t>{}), bin({}));
}

// The test inputs are known to parse, so the result is unwrapped directly.
common::records::Call call(const char* json) { return common::records::parse_call(json).value(); }

// The room keeps channel masks for its own reconnects only for peer 0, the default entry. Entries
// for other peers are not kept, an all-ones mask removes the default entry, and reset clears what
// was there before the new entry is stored.
TEST(RoomCalls, ChannelMasksKeepOnlyTheDefaultEntry) {
  using common::ChannelMask;
  using common::records::PeerId;
  Fixture f;
  NoFilter filter;
  auto masks = [&] { return f.state().channel_masks; };
  // From [[0,5],[9,3]] only peer 0's mask 5 is kept.
  ASSERT_TRUE(prepare_call(f.room, filter, call(R"({"SetChannelMasks":{"masks":[[0,5],[9,3]],"reset":false}})")).ok());
  ASSERT_EQ(masks().size(), 1u);
  EXPECT_EQ(masks()[0].second, ChannelMask{5});
  ASSERT_TRUE(prepare_call(f.room, filter, call(R"({"SetChannelMasks":{"masks":[[9,3]],"reset":false}})")).ok());
  EXPECT_EQ(masks().size(), 1u);
  // 18446744073709551615 is 2^64 − 1, every channel set; storing it as the default leaves the list
  // empty.
  ASSERT_TRUE(prepare_call(f.room, filter,
                           call(R"({"SetChannelMasks":{"masks":[[0,18446744073709551615]],"reset":false}})"))
                  .ok());
  EXPECT_TRUE(masks().empty());
  {
    RoomHandle::StateLock lock(*f.room);
    // Added directly under the lock so the reset below has a second entry to clear.
    f.room->state().channel_masks.emplace_back(PeerId{4}, ChannelMask{1});
  }
  ASSERT_TRUE(prepare_call(f.room, filter, call(R"({"SetChannelMasks":{"masks":[[0,2]],"reset":true}})")).ok());
  ASSERT_EQ(masks().size(), 1u);
  EXPECT_EQ(masks()[0].first.value, 0u);
  EXPECT_EQ(masks()[0].second, ChannelMask{2});
}

// Outgoing user data and messages are packed from their JSON into MessagePack, then passed through
// the filter; the room state keeps the packed but unfiltered user data for the next hello.
TEST(RoomCalls, UserDataAndMessagesArePackedAndFiltered) {
  Fixture f;
  {
    NoFilter filter;
    auto r = prepare_call(f.room, filter, call(R"({"ChangeSelf":{"user_data":{"a":1}}})"));
    ASSERT_TRUE(r.ok() && r.value());
    const auto& change = std::get<common::records::ChangeSelf>(*r.value()).change;
    const Bytes packed = pack(map({{mp::Value("a"), mp::Value(1)}}));
    EXPECT_EQ(change.user_data->bytes(), packed);
    // The state holds the same packed bytes as the call sent.
    EXPECT_EQ(f.state().user_data, UserData::binary(packed));
    auto m = prepare_call(f.room, filter, call(R"({"SendMessage":{"peer_ids":[3],"message":"hi"}})"));
    ASSERT_TRUE(m.ok() && m.value());
    EXPECT_EQ(std::get<common::records::SendMessage>(*m.value()).message.bytes(), pack(mp::Value("hi")));
  }
  {
    ScriptedFilter filter;
    filter.replace = Bytes{0xEE};
    auto r = prepare_call(f.room, filter, call(R"({"ChangeSelf":{"user_data":{"b":2}}})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<common::records::ChangeSelf>(*r.value()).change.user_data->bytes(), Bytes{0xEE});
    // The room keeps the unfiltered form.
    EXPECT_EQ(f.state().user_data, UserData::binary(pack(map({{mp::Value("b"), mp::Value(2)}}))));
    // A refusing filter turns the call into an error naming what it dropped; nothing is sent.
    filter.refuse = true;
    auto refused = prepare_call(f.room, filter, call(R"({"SendMessage":{"peer_ids":[3],"message":"hi"}})"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "filter dropped message");
    auto refused_change = prepare_call(f.room, filter, call(R"({"ChangeSelf":{"user_data":"x"}})"));
    ASSERT_FALSE(refused_change.ok());
    EXPECT_EQ(refused_change.error(), "filter dropped user_data");
    // What the filter makes larger than a room accepts cannot reach the other peers: dropped too.
    filter.refuse = false;
    // kMaxPeerValueBytes is 16776192 per the texts below: a filter result of exactly that size
    // passes, one byte more fails for messages and user data alike.
    for (std::size_t size : {kMaxPeerValueBytes, kMaxPeerValueBytes + 1}) {
      filter.replace = Bytes(size, 0xC0);
      auto sent = prepare_call(f.room, filter, call(R"({"SendMessage":{"message":"hi"}})"));
      auto changed = prepare_call(f.room, filter, call(R"({"ChangeSelf":{"user_data":"x"}})"));
      EXPECT_EQ(sent.ok(), size == kMaxPeerValueBytes);
      EXPECT_EQ(changed.ok(), size == kMaxPeerValueBytes);
      if (!sent.ok()) {
        EXPECT_EQ(sent.error(), "message of 16776193 bytes is larger than a room accepts (16776192 bytes)");
        EXPECT_EQ(changed.error(), "user_data of 16776193 bytes is larger than a room accepts (16776192 bytes)");
      }
    }
  }
  {
    NoFilter filter;
    // An expired weak pointer stands for a room that has been dropped; calls fail with "room has
    // been abandoned".
    std::weak_ptr<RoomHandle> gone;
    auto r = prepare_call(gone, filter, call(R"({"ChangeSelf":{"user_data":"x"}})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "room has been abandoned");
  }
}

// The hello's positions keep one per channel, the later one winning and ordered by channel:
// (1,ch3), (2,ch1), (3,ch3) become (2,ch1), (3,ch3).
TEST(RoomState, PositionsHelloAndConnectOptions) {
  auto hello = common::records::HelloRoom::from_token("t");
  auto pos = [](float x, std::uint8_t ch) { return common::Position::create(x, 0, 0, ch).value(); };
  hello.positions = {pos(1, 3), pos(2, 1), pos(3, 3)};
  // Parameters under "__internal" stay in the room state but are left out of the hello sent to the
  // server.
  hello.parameters["__internal"] = base::json::Value("text");
  hello.parameters["other"] = base::json::Value(1);
  Fixture f(hello);
  ASSERT_EQ(f.state().positions.size(), 2u);
  EXPECT_EQ(f.state().positions[0], pos(2, 1));
  EXPECT_EQ(f.state().positions[1], pos(3, 3));

  auto sent = f.room->current_hello(UserData::binary({1}));
  EXPECT_EQ(sent.parameters.size(), 1u);
  EXPECT_TRUE(sent.parameters.count("other"));
  EXPECT_EQ(f.state().parameters.size(), 2u);
  EXPECT_EQ(sent.user_data, UserData::binary({1}));
  // A "__internal" value that is a plain string yields no connect options; an object with
  // allow_invalid_certificates does.
  EXPECT_EQ(f.room->connect_options(), std::nullopt);
  {
    RoomHandle::StateLock lock(*f.room);
    f.room->state().parameters["__internal"] =
        common::json::parse_json_value(R"({"allow_invalid_certificates":true})").value();
  }
  ASSERT_TRUE(f.room->connect_options().has_value());
  EXPECT_TRUE(f.room->connect_options()->allow_invalid_certificates);

  // Own positions from sent datagrams: (0,0,0) removes, others replace or insert in order.
  auto own = f.state().positions;
  record_own_position(own, common::Position::unset(3));
  record_own_position(own, pos(4, 0));
  record_own_position(own, pos(5, 1));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0], pos(4, 0));
  EXPECT_EQ(own[1], pos(5, 1));
}

// The own user data must already be packed binary before the filter sees it; structured data fails
// before any filter call, and a refusing filter fails with its own text.
TEST(RoomState, OwnUserDataFilter) {
  NoFilter pass;
  ScriptedFilter refuse;
  refuse.refuse = true;
  auto structured = UserData::structured(mp::Value(1));
  auto e1 = filter_own_user_data(pass, structured);
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error().display(), "user data not packed");
  auto e2 = filter_own_user_data(refuse, UserData::binary({1}));
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().display(), "filter rejected user data");
  EXPECT_EQ(filter_own_user_data(pass, UserData::binary({1})).value(), UserData::binary({1}));
}

// close_room queues a command while the channel can still be received on; once the receiving end
// is closed the room reports closed and further commands are silently lost.
TEST(RoomState, CommandsAfterTheWorkerEndedVanish) {
  Fixture f;
  auto channel = std::make_shared<CommandChannel>();
  // A room with no downstream, built directly on a channel the test can read from.
  RoomHandle room(std::nullopt, {}, channel, common::records::HelloRoom::from_token("t"), nullptr, 2);
  EXPECT_FALSE(room.is_closed());
  room.close_room();
  EXPECT_TRUE(channel->try_receive().command.has_value());
  channel->close_receiving();
  EXPECT_TRUE(room.is_closed());
  room.send_rpc_bytes({1});
  room.close_room();
  EXPECT_FALSE(channel->try_receive().command.has_value());
}

// The receivers take until the queue is empty before they wait, so only a send into an empty queue wakes
// them: a burst costs the pool's thread one wake-up, not one per item.
TEST(RoomState, OnlyASendIntoAnEmptyQueueWakesTheReceiver) {
  // Both queues count each wake-up; only a send into an empty queue wakes the receiver.
  int command_wakes = 0;
  CommandChannel commands;
  commands.set_waker([&] { ++command_wakes; });
  int socket_wakes = 0;
  common::SocketOutbox outbox(common::records::HelloSocket{});
  outbox.attach_waker([&] { ++socket_wakes; });
  // Five sends each, but only the first found the queue empty, so one wake-up each.
  for (int i = 0; i < 5; ++i) {
    commands.send({RoomCommand::Rpc{{1}}});
    outbox.send({1});
  }
  EXPECT_EQ(command_wakes, 1);
  EXPECT_EQ(socket_wakes, 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(commands.try_receive().command.has_value());
    EXPECT_TRUE(outbox.take().message.has_value());
  }
  // The queue is drained here, so the next send finds it empty and wakes again.
  EXPECT_FALSE(commands.try_receive().command.has_value());
  commands.send({RoomCommand::Rpc{{2}}});
  outbox.send({2});
  EXPECT_EQ(command_wakes, 2);
  EXPECT_EQ(socket_wakes, 2);
  // The end of the senders wakes the receiver whatever is queued.
  commands.close_sending();
  outbox.close_queue();
  EXPECT_EQ(command_wakes, 3);
  EXPECT_EQ(socket_wakes, 3);
}

// The receiver takes what is queued in one go and hands it out one by one: commands sent meanwhile come
// after it, in order, without a wake-up (the receiver comes back before it waits), and the end of the
// senders shows only once everything sent before it was taken.
TEST(RoomState, CommandsSentWhileTheReceiverHandsOutABatchFollowInOrder) {
  // next returns the first byte of the command, -1 when nothing is queued and -2 once the channel
  // reports closed.
  int wakes = 0;
  CommandChannel commands;
  commands.set_waker([&] { ++wakes; });
  auto send = [&](std::uint8_t n) { commands.send({RoomCommand::Rpc{{n}}}); };
  auto next = [&]() -> int {
    auto r = commands.try_receive();
    return r.command ? std::get<RoomCommand::Rpc>(r.command->value).json.at(0) : (r.closed ? -2 : -1);
  };
  send(1);
  send(2);
  EXPECT_EQ(next(), 1);  // 2 is held by the receiver now, the queue is empty
  send(3);
  send(4);
  // 3 and 4 arrived while the receiver still held 2, so no second wake-up.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(next(), 2);
  // Closing the sending side does not hide 3 and 4; the closed state shows only after they are
  // taken.
  commands.close_sending();
  EXPECT_EQ(next(), 3);
  EXPECT_EQ(next(), 4);
  EXPECT_EQ(next(), -2);
}

// A direct connection needs the Sfu audience, a cid, and an adr that reads as an address. With a
// Gateway audience as well, attempts 0 to 2 go direct and from attempt 3 on the gateway is used.
TEST(ConnectDecision, DirectOrGateway) {
  using common::token::Audience;
  using common::token::Claims;
  using common::token::OneOrMany;
  auto claims = [](std::optional<std::vector<Audience>> aud, bool cid, std::optional<std::string> adr) {
    Claims c;
    if (aud) c.aud = OneOrMany<Audience>::many(*aud);
    if (cid) c.cid = "c";
    c.adr = std::move(adr);
    return c;
  };
  struct Case {
    const char* name;
    Claims claims;
    std::uint64_t attempts;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"no audience", claims(std::nullopt, true, "h:1"), 0, false},
      {"sfu with cid and adr", claims(std::vector{Audience::Sfu}, true, "h:1"), 0, true},
      {"sfu, many attempts", claims(std::vector{Audience::Sfu}, true, "h:1"), 10, true},
      {"sfu and gateway, third attempt", claims(std::vector{Audience::Sfu, Audience::Gateway}, true, "h:1"), 2, true},
      {"sfu and gateway, fourth attempt", claims(std::vector{Audience::Sfu, Audience::Gateway}, true, "h:1"), 3, false},
      {"no cid", claims(std::vector{Audience::Sfu}, false, "h:1"), 0, false},
      {"no adr", claims(std::vector{Audience::Sfu}, true, std::nullopt), 0, false},
      {"adr not a URI", claims(std::vector{Audience::Sfu}, true, "bad host/"), 0, false},
  };
  // The second argument is the number of attempts made so far.
  for (const auto& c : cases) EXPECT_EQ(can_connect_directly(c.claims, c.attempts), c.direct) << c.name;
}

// A gateway reply gives its token under result.token or its error's message text; any other shape,
// even an error that is null next to a valid result, is an invalid response.
TEST(Gateway, Replies) {
  struct Case {
    const char* body;
    std::string result;  // token, or the error's text after "!"
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"token":"abc"}})", "abc"},
      {R"({"error":{"message":"expired"}})", "!expired"},
      {R"({"error":null,"result":{"token":"abc"}})", "!response is not valid"},
      {R"({"error":"x"})", "!response is not valid"},
      {R"({"error":{"code":1}})", "!response is not valid"},
      {R"({"result":{"token":5}})", "!response is not valid"},
      {R"({"result":"abc"})", "!response is not valid"},
      {R"([1])", "!response is not valid"},
  };
  for (const auto& c : cases) {
    auto r = read_gateway_response(common::json::parse_json_value(c.body).value());
    // Joins both outcomes into one string so each case compares with a single expectation.
    EXPECT_EQ(r.ok() ? r.value() : "!" + r.error().display(), c.result) << c.body;
  }
  EXPECT_EQ(kGatewayRequestBody.size(), 72u);
  // Header values may hold a tab but not a line break or DEL.
  EXPECT_TRUE(valid_header_value("Bearer a\tb"));
  EXPECT_FALSE(valid_header_value("Bearer a\nb"));
  EXPECT_FALSE(valid_header_value("Bearer \x7f"));
}

TEST(Errors, Texts) {
  EXPECT_EQ(RoomError{RoomError::Connect{"connect timeout"}}.display(), "connect timeout");
  EXPECT_EQ(RoomError{RoomError::Connect{"a\"b"}}.debug(), R"(Connect("a\"b"))");
  // NUL shows as \0 like in every other debug form (room errors once wrote \u{0}).
  EXPECT_EQ(RoomError{RoomError::Connect{std::string("a\0\x1f\x7f", 4)}}.debug(), R"(Connect("a\0\u{1f}\u{7f}"))");
  EXPECT_EQ(RoomError{RoomError::Abandoned{}}.debug(), "Abandoned");
  // An empty datagram gives a decoding error whose text the room error wraps in parentheses.
  auto bad = common::datagram::decode_datagram(std::vector<std::uint8_t>{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(RoomError{RoomError::Datagram{bad.error()}}.display(), "invalid datagram (" + bad.error().display() + ")");
  EXPECT_EQ(GatewayError{GatewayError::Rejected{"expired"}}.display(), "expired");
  EXPECT_EQ(GatewayError{GatewayError::Json{common::json::Error("x")}}.display(), "gateway returned invalid json; x");
  // Connection errors are passing, an invalid response is lasting; should_retry counts the lasting
  // ones.
  EXPECT_FALSE(GatewayError{GatewayError::Connection{"x"}}.is_lasting());
  EXPECT_TRUE(GatewayError{GatewayError::InvalidResponse{}}.is_lasting());
}

// A failure five seconds after the last attempt waits nothing; repeated quick failures then climb
// a table capped at 2 s.
TEST(Backoff, DelaysFollowTheTable) {
  using namespace std::chrono;
  const auto t0 = steady_clock::now();
  // Level 0, with the last attempt five seconds before t0.
  Backoff b{0, t0 - seconds(5)};
  // The first attempt waits nothing; quick failures then climb the table (r = 0.5 gives factor 1).
  EXPECT_EQ(reconnect_delay(b, t0, 0.5f), nanoseconds(0));
  std::vector<nanoseconds> seen;
  auto now = t0;
  // Advancing now by each delay makes every attempt fail at once, so the level climbs by one per
  // call.
  for (int i = 0; i < 7; ++i) {
    seen.push_back(reconnect_delay(b, now, 0.5f));
    now += seen.back();
  }
  const std::vector<nanoseconds> expected = {milliseconds(100), milliseconds(200), milliseconds(200), milliseconds(500),
                                             seconds(1),        seconds(2),        seconds(2)};
  EXPECT_EQ(seen, expected);
  // 30 s of connection bring the level back to 0; 5..10 s lower it by one.
  Backoff up{6, now};
  EXPECT_EQ(reconnect_delay(up, now + seconds(30), 0.5f), nanoseconds(0));
  Backoff mid{6, now};
  EXPECT_EQ(reconnect_delay(mid, now + seconds(7), 0.5f), seconds(1));
  // The random factor spans 0.9 to 1.1.
  Backoff lo{0, now}, hi{0, now};
  // The factor is 0.9 + 0.2r: r = 0 gives 0.9 × 100 ms = 90 ms, r near 1 gives about 110 ms, and r
  // = 0.5 gives exactly 1.
  EXPECT_NEAR(static_cast<double>(reconnect_delay(lo, now, 0.0f).count()), 90e6, 1e3);
  EXPECT_NEAR(static_cast<double>(reconnect_delay(hi, now, 0.9999999f).count()), 110e6, 1e3);
  // The highest possible level neither overflows nor wraps; the delay stays at the 2 s cap.
  Backoff top{UINT64_MAX, now};
  EXPECT_EQ(reconnect_delay(top, now, 0.5f), seconds(2));
}

// Arguments are whether the room is reconnecting, the attempts so far and the lasting failures so
// far.
TEST(Backoff, RetryRule) {
  // First connection: three attempts at most, one lasting failure ends it. Reconnecting: three lasting.
  EXPECT_TRUE(should_retry(false, 1, 0));
  EXPECT_TRUE(should_retry(false, 2, 0));
  EXPECT_FALSE(should_retry(false, 3, 0));
  EXPECT_FALSE(should_retry(false, 1, 1));
  EXPECT_TRUE(should_retry(true, 100, 2));
  EXPECT_FALSE(should_retry(true, 3, 3));
}

}  // namespace
}  // namespace brenn::client

/*
 * Exercises the JSON record readers: parse_call on accepted shapes and on each error message with
 * its position, parse_authorization's token and hello forms and its refusals,
 * hello_from_authorization's fallback to a token-only hello, and the connect options, both read
 * directly and taken from join parameters. Helpers in the anonymous namespace turn a result into
 * its display text or its value, so each check stays one line. The last test swaps in a log
 * receiver that collects warnings and puts the previous receiver back before it ends.
 */
#include "brenn/common/records/json_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"

namespace rec = brenn::common::records;
namespace mp = brenn::common::msgpack;
namespace json = brenn::common::json;
using brenn::common::ChannelMask;
using brenn::common::Position;

namespace {

// Gives "ok" on success, so one string comparison covers both outcomes: a text that parses fails
// its case with "ok" against the expected message.
std::string call_error(std::string_view text) {
  auto r = rec::parse_call(text);
  return r.ok() ? "ok" : r.error().display();
}

// On a parse failure it records the text and error, then returns a default Call, so the comparison
// that follows still runs instead of reading a value that is not there.
rec::Call call(std::string_view text) {
  auto r = rec::parse_call(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value() : rec::Call{};
}

std::string auth_error(std::string_view text) {
  auto r = rec::parse_authorization(text);
  return r.ok() ? "ok" : r.error().display();
}

// Fails both when the text does not parse and when it parses as a token rather than a hello, and
// returns a default hello then, so the caller's comparison also reports the mismatch.
rec::HelloRoom hello(std::string_view text) {
  auto r = rec::parse_authorization(text);
  EXPECT_TRUE(r.ok()) << text;
  if (!r.ok() || !std::holds_alternative<rec::HelloRoom>(r.value())) {
    ADD_FAILURE() << "not a hello: " << text;
    return {};
  }
  return std::get<rec::HelloRoom>(r.value());
}

}  // namespace

// Each call is accepted as an object of named members or as an array in member order; unknown
// members such as "x", with nested values, are skipped, and whitespace between tokens is allowed.
TEST(ParseCall, AcceptedShapes) {
  EXPECT_EQ(call(R"({"Ping":{"id":7}})"), rec::Call(rec::Ping{7}));
  EXPECT_EQ(call(R"({"Ping":[7]})"), rec::Call(rec::Ping{7}));
  // 4294967295 is the largest u32; one more is refused in the Errors cases.
  EXPECT_EQ(call(" {\"Ping\" : { \"x\": [1, {\"y\": null}], \"id\" : 4294967295 } }\n"),
            rec::Call(rec::Ping{4294967295u}));
  EXPECT_EQ(call(R"({"SetChannelMasks":{"masks":[[0,3]]}})"),
            rec::Call(rec::SetChannelMasks{{{rec::PeerId{0}, ChannelMask{3}}}, false}));
  // 18446744073709551615 has all 64 bits set, the same value as ~0ull; the array form's second
  // element sets the reset flag.
  EXPECT_EQ(call(R"({"SetChannelMasks":[[[1,18446744073709551615]],true]})"),
            rec::Call(rec::SetChannelMasks{{{rec::PeerId{1}, ChannelMask{~0ull}}}, true}));

  // User data keeps both "b" entries in document order, unlike parameters, where a repeated key
  // keeps only its last value.
  auto send = std::get<rec::SendMessage>(call(R"({"SendMessage":{"message":{"b":1,"a":[null,-2,1.5],"b":"x"}}})"));
  EXPECT_TRUE(send.peer_ids.empty());
  const mp::Value expected(mp::Value::Map{
      {mp::Value("b"), mp::Value(1)},
      {mp::Value("a"), mp::Value(mp::Value::Array{mp::Value(), mp::Value(-2), mp::Value(1.5)})},
      {mp::Value("b"), mp::Value("x")},
  });
  EXPECT_FALSE(send.message.is_binary());
  EXPECT_EQ(send.message.value(), expected);  // document order, repeated key kept
  // A null message is read as the nil value rather than as missing, while the peer id list still
  // gives two ids.
  EXPECT_EQ(std::get<rec::SendMessage>(call(R"({"SendMessage":[[1,2],null]})")).peer_ids.size(), 2u);
  EXPECT_EQ(std::get<rec::SendMessage>(call(R"({"SendMessage":[[1,2],null]})")).message.value(), mp::Value());

  // An empty body and explicit nulls for the optional members give the same default change.
  EXPECT_EQ(call(R"({"ChangeSelf":{}})"), rec::Call(rec::ChangeSelf{}));
  EXPECT_EQ(call(R"({"ChangeSelf":{"tags":null,"user_data":null}})"), rec::Call(rec::ChangeSelf{}));
  // Array order is user data, tags, parameters; the repeated "b" in parameters keeps its last
  // value 3, and the text comes out with "a" before "b".
  auto change = std::get<rec::ChangeSelf>(call(R"({"ChangeSelf":[[1,2],["t"],{"b":1,"a":2,"b":3}]})")).change;
  ASSERT_TRUE(change.user_data.has_value());
  EXPECT_EQ(change.user_data->value(), mp::Value(mp::Value::Array{mp::Value(1), mp::Value(2)}));  // structured
  EXPECT_EQ(*change.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(base::json::to_string(base::json::Value(*change.parameters)), R"({"a":2,"b":3})");
}

TEST(ParseCall, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"Ping":{"id":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"Ping":{"id":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"Ping":{"id":1.5}})", "invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
      {R"({"Ping":{"id":true}})", "invalid type: boolean `true`, expected u32 at line 1 column 18"},
      {R"({"Ping":{}})", "missing field `id` at line 1 column 10"},
      {R"({"Ping":{"id":1,"id":2}})", "duplicate field `id` at line 1 column 20"},
      {R"({"Ping":[]})", "invalid length 0, expected struct variant Call::Ping with 1 element at line 1 column 10"},
      {R"({"Ping":[1,2]})", "trailing characters at line 1 column 12"},
      {R"({"Ping":5})", "invalid type: integer `5`, expected struct variant Call::Ping at line 1 column 9"},
      {R"({"ChangeSelf":"x"})", "invalid type: string \"x\", expected struct PeerChange at line 1 column 17"},
      {R"({"ChangeSelf":[null,null]})",
       "invalid length 2, expected struct PeerChange with 3 elements at line 1 column 25"},
      {R"({"ChangeSelf":{"tags":[1]}})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"ChangeSelf":{"tags":"t"}})", "invalid type: string \"t\", expected a sequence at line 1 column 25"},
      {R"({"ChangeSelf":{"parameters":[]}})", "invalid type: sequence, expected a map at line 1 column 28"},
      {R"({"SetChannelMasks":{"masks":[[0]]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 32"},
      {R"({"SetChannelMasks":{"masks":[[0,1,2]]}})", "trailing characters at line 1 column 35"},
      {R"({"SetChannelMasks":{"masks":[5]}})", "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 30"},
      {R"({"SetChannelMasks":{"masks":[[0,-1]]}})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"SetChannelMasks":{"masks":{}}})", "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"SetChannelMasks":{"masks":[],"reset":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 40"},
      {R"({"SetChannelMasks":{"reset":true}})", "missing field `masks` at line 1 column 33"},
      {R"({"SendMessage":{"peer_ids":[]}})", "missing field `message` at line 1 column 30"},
      {R"({"SendMessage":[]})", "invalid length 1, expected struct variant Call::SendMessage with 2 elements at line 1 column 17"},
      {R"({"SendMessage":{"peer_ids":[-5],"message":1}})", "invalid value: integer `-5`, expected u32 at line 1 column 30"},
      {R"("Ping")", "invalid type: unit variant, expected struct variant"},
      {R"("ChangeSelf")", "invalid type: unit variant, expected newtype variant"},
      {R"("Pong")", "unknown variant `Pong`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage` at line 1 column 6"},
      {R"({"Pong":{}})", "unknown variant `Pong`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage` at line 1 column 7"},
      {R"({"Ping":{"id":1},"Ping":{"id":1}})", "expected value at line 1 column 16"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"Ping" 1})", "expected `:` at line 1 column 9"},
      {R"({"Ping":{"id":1})", "EOF while parsing an object at line 1 column 16"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1]", "expected value at line 1 column 1"},
      {"{\"Ping\":{\"id\":1}} {\"Ping\":{\"id\":1}}", "trailing characters at line 1 column 19"},
      {"{\"Ping\":\n{\"id\":\n-1}}", "invalid value: integer `-1`, expected u32 at line 3 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_error(c.text), c.error) << c.text;
  // Whitespace after the value, a newline included, is not taken as trailing characters.
  EXPECT_EQ(call_error("{\"Ping\":{\"id\":1}}\n"), "ok");
}

TEST(Authorization, Forms) {
  auto token = rec::parse_authorization(R"("abc")");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(std::get<rec::AuthorizationToken>(token.value()).token, "abc");

  // Unknown members are ignored however deeply nested, and a null room_id reads as no room id; the
  // array form needs at least the token and one more element.
  EXPECT_EQ(hello(R"({"token":"t"})"), rec::HelloRoom::from_token("t"));
  EXPECT_EQ(hello(R"({"token":"t","extra":{"deep":[1,2,{}]}})"), rec::HelloRoom::from_token("t"));
  EXPECT_EQ(hello(R"(["t",null])"), rec::HelloRoom::from_token("t"));
  EXPECT_EQ(hello(R"({"token":"t","room_id":null})"), rec::HelloRoom::from_token("t"));

  // parse_authorization keeps null user data as the structured nil value; only
  // hello_from_authorization turns structured user data into bytes.
  auto nil = hello(R"({"token":"t","user_data":null})");
  EXPECT_FALSE(nil.user_data.is_binary());
  EXPECT_EQ(nil.user_data.value(), mp::Value());

  // As with a call's parameters, the repeated key keeps its last value.
  auto params = hello(R"({"token":"t","parameters":{"b":1,"a":2,"b":3}})");
  EXPECT_EQ(base::json::to_string(base::json::Value(params.parameters)), R"({"a":2,"b":3})");

  // A coordinate reads from a {"bits":n} object or a one-element array, the channel is the fourth
  // field, the unknown "other" is skipped, and spaces and a newline after the value are allowed.
  auto full = hello(R"({"token":"t","room_id":"r","channel_masks":[[5,7]],"platform_identifiers":["p"],
      "positions":[{"x":{"bits":24},"y":[0],"z":{"bits":-32},"channel":3,"other":1},[{"bits":1},{"bits":2},{"bits":3},63]]} )"
                        "\n");
  EXPECT_EQ(full.room_id, std::optional<std::string>("r"));
  EXPECT_EQ(full.channel_masks, (std::vector<rec::ChannelMaskEntry>{{rec::PeerId{5}, ChannelMask{7}}}));
  EXPECT_EQ(full.positions, (std::vector<Position>{{24, 0, -32, 3}, {1, 2, 3, 63}}));
  EXPECT_EQ(full.platform_identifiers, std::vector<std::string>{"p"});
  // The array form lists the token, then the room id, then the remaining members in order.
  EXPECT_EQ(hello(R"(["t","r",[1],{},[],[],[]])").room_id, std::optional<std::string>("r"));
}

// Any text that is valid JSON but is neither a string nor a hello gives the one mismatch message
// with no position. The refusals cover a missing or doubled token, arrays of one or eight
// elements, channel 64 (63 is accepted above), a bare or extended coordinate, bits one past the
// i32 range, mask entries that are not pairs, and a peer id past u32.
TEST(Authorization, Refusals) {
  const char* mismatch = "data did not match any variant of untagged enum Authorization";
  const char* refused[] = {
      R"({"room_id":"r"})",
      R"({"token":"t","token":"u"})",
      R"(["t"])",
      R"(["t",null,null,{},[],[],[],1])",
      R"({"token":"t","positions":[{"x":{"bits":0},"y":{"bits":0},"z":{"bits":0},"channel":64}]})",
      R"({"token":"t","positions":[{"x":1,"y":{"bits":0},"z":{"bits":0},"channel":1}]})",
      R"({"token":"t","positions":[{"x":{"bits":0,"more":1},"y":{"bits":0},"z":{"bits":0},"channel":1}]})",
      R"({"token":"t","positions":[{"x":{"bits":2147483648},"y":{"bits":0},"z":{"bits":0},"channel":1}]})",
      R"({"token":"t","channel_masks":[[1]]})",
      R"({"token":"t","channel_masks":[[1,2,3]]})",
      R"({"token":"t","channel_masks":[[4294967296,2]]})",
      R"({"token":"t","parameters":[]})",
      R"({"token":5})",
      "5",
      "null",
  };
  for (const char* text : refused) EXPECT_EQ(auth_error(text), mismatch) << text;
  // Unquoted text is no JSON, so this is a syntax error with its position, not the mismatch
  // message.
  EXPECT_EQ(auth_error("abc"), "expected value at line 1 column 1");
  EXPECT_EQ(auth_error(R"({"token":"t"} x)"), "trailing characters at line 1 column 15");
}

TEST(Authorization, HelloForTheJoin) {
  // Text that is no JSON, or no hello, is taken whole as the token.
  EXPECT_EQ(rec::hello_from_authorization("abc").value(), rec::HelloRoom::from_token("abc"));
  EXPECT_EQ(rec::hello_from_authorization(R"({"room_id":"r"})").value(), rec::HelloRoom::from_token(R"({"room_id":"r"})"));
  // A JSON string gives its contents as the token, without the quotes.
  EXPECT_EQ(rec::hello_from_authorization(R"("jwt")").value(), rec::HelloRoom::from_token("jwt"));
  // Structured user data leaves as its MessagePack bytes.
  auto h = rec::hello_from_authorization(R"({"token":"t","user_data":{"a":[1,-1]}})").value();
  ASSERT_TRUE(h.user_data.is_binary());
  EXPECT_EQ(h.user_data.bytes(), (std::vector<std::uint8_t>{0x81, 0xA1, 'a', 0x92, 0x01, 0xFF}));
}

// The object form reads members by name and skips others; the array form fills certificates and
// then hostnames, and an empty array leaves both off.
TEST(ConnectOptions, Read) {
  auto read = [](const char* text) { return rec::read_connect_options(json::parse_json_value(text).value()); };
  EXPECT_EQ(read(R"({"allow_invalid_hostnames":true,"x":1})").value(), (rec::ConnectOptions{false, true}));
  EXPECT_EQ(read("[true]").value(), (rec::ConnectOptions{true, false}));
  EXPECT_EQ(read("[]").value(), (rec::ConnectOptions{}));
  // A member that is not a boolean, or more than two array elements, fails the whole read instead
  // of being skipped.
  EXPECT_EQ(read("[true,true,true]").error().display(), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(R"({"allow_invalid_certificates":1})").error().display(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read(R"("x")").error().display(), "invalid type: string \"x\", expected struct ConnectOptions");
}

TEST(ConnectOptions, FromParametersStayOffOnErrorsAndWarnWhenOn) {
  std::vector<std::string> warnings;
  // The receiver counts only warnings, so the checks below see just the messages logged for
  // switches that are on.
  auto previous = base::set_log_receiver([&](const base::LogEvent& e) {
    if (e.level == base::Level::Warn) warnings.emplace_back(e.message);
  });
  auto from = [](const char* params) {
    return rec::connect_options_from_parameters(json::parse_json_value(params).value().as_object());
  };
  EXPECT_EQ(from(R"({})"), rec::ConnectOptions{});
  EXPECT_EQ(from(R"({"__internal":"x"})"), rec::ConnectOptions{});
  // All or nothing: the certificates switch stays off because the hostnames member does not read
  // as a boolean.
  EXPECT_EQ(from(R"({"__internal":{"allow_invalid_certificates":true,"allow_invalid_hostnames":1}})"),
            rec::ConnectOptions{});
  EXPECT_EQ(from(R"({"__internal":[true,true,true]})"), rec::ConnectOptions{});
  EXPECT_TRUE(warnings.empty());
  // With one switch on, exactly one warning is logged.
  EXPECT_EQ(from(R"({"__internal":{"allow_invalid_certificates":true}})"), (rec::ConnectOptions{true, false}));
  EXPECT_EQ(warnings.size(), 1u);
  // Restores the earlier receiver so later tests log as before.
  base::set_log_receiver(previous);
}

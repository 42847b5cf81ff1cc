/*
 * Tests the JSON reader through all three ways in: whole values, the document-order Node tree, and
 * the pull Reader that record readers use. Most cases compare display() text, so both the wording
 * of each message and its line and column are checked byte for byte. read_rec is a small record
 * reader written to the documented conventions, and its table shows where each kind of record
 * error lands. Other tests cover the nesting budget, number kinds, escapes and UTF-8,
 * found-descriptions and unit variants.
 */
#include "brenn/common/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = brenn::common::json;

namespace {

// Turns either outcome into one string, "ok" or the positioned error text, so a single table can
// hold both.
std::string error_of(std::string_view text) {
  auto r = json::parse_json_value(text);
  if (r.ok()) return "ok";
  return r.error().display();
}

}  // namespace

// Columns count the bytes of the line up to and including the one that stopped reading: in "5 6"
// the reader stops on the 6, the third byte, so column 3; empty input stops before any byte, so
// column 0.
TEST(JsonReader, ErrorTexts) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"5 6", "trailing characters at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[,]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"1 \x0b", "trailing characters at line 1 column 3"},
  };
  // Streaming c.text names the failing input when a case does not match.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonReader, DepthLimit) {
  // 127 levels is the most the default budget of 128 allows.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse_json_value(ok).ok());
  EXPECT_TRUE(json::parse_node(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // The 128th bracket uses up the budget and fails on its own byte, column 128.
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
  // Hostile depth is refused without recursing through it.
  const std::string hostile(1 << 20, '[');
  // The megabyte of brackets fails at the same column as the 128-bracket text, so reading stops at
  // the limit however long the input is.
  EXPECT_EQ(error_of(hostile), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each {"a": is 5 bytes, so the 128th brace starts at offset 127*5 = 635 and sits at column 636.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
  // The message stream's reader takes every text the room's converters can make.
  const int n = json::kMessageTextLevels;
  const std::string message = std::string(n, '[') + std::string(n, ']');
  EXPECT_TRUE(json::parse_json_value(message, n).ok());
  const std::string deeper = "[" + message + "]";
  EXPECT_EQ(json::parse_json_value(deeper, n).error().display(),
            "recursion limit exceeded at line 1 column " + std::to_string(n + 1));
}

TEST(JsonReader, Numbers) {
  auto num = [](std::string_view t) { return json::parse_json_value(t).value(); };
  // 2^64 - 1 still fits a u64; one more turns into an f64 rather than an error.
  EXPECT_EQ(num("18446744073709551615"), base::json::Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(num("18446744073709551616").is_f64());
  EXPECT_EQ(num("18446744073709551616").as_f64(), 18446744073709551616.0);
  // i64 min stays an integer; one below it becomes an f64.
  EXPECT_EQ(num("-9223372036854775808").as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(num("-9223372036854775809").is_f64());
  EXPECT_TRUE(num("-1").is_i64());
  EXPECT_TRUE(num("0").is_u64());
  // Negative zero is expected as an f64 whose sign bit is kept.
  EXPECT_TRUE(num("-0").is_f64());
  EXPECT_TRUE(std::signbit(num("-0").as_f64()));
  EXPECT_EQ(num("1.5").as_f64(), 1.5);
  EXPECT_EQ(num("1E2").as_f64(), 100.0);
  EXPECT_EQ(num("2.5e-3").as_f64(), 0.0025);
  EXPECT_EQ(num("0.1").as_f64(), 0.1);
  // Underflow reads as 0.0, while overflow such as 1e400 is an error in ErrorTexts.
  EXPECT_EQ(num("1e-400").as_f64(), 0.0);
  EXPECT_EQ(num("1.7976931348623157e308").as_f64(), std::numeric_limits<double>::max());
  EXPECT_EQ(num("4.9e-324").as_f64(), std::numeric_limits<double>::denorm_min());
}

TEST(JsonReader, StringsAndObjects) {
  auto v = json::parse_json_value(R"({"b":1,"a":"\u00e9\ud83d\ude00\n\/","b":[true,null]})").value();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().at("a").as_string(), "\xc3\xa9\xf0\x9f\x98\x80\n/");
  // The writer sorts keys and writes the slash and the non-ASCII text unescaped.
  EXPECT_EQ(base::json::to_string(v), R"({"a":"é😀\n/","b":[true,null]})");
  // The generic tree keeps members in document order, repeats included.
  auto n = json::parse_node(R"( {"b":1,"a":2,"b":3} )").value();
  ASSERT_TRUE(n.is_object());
  ASSERT_EQ(n.as_object().size(), 3u);
  EXPECT_EQ(n.as_object()[0].first, "b");
  EXPECT_EQ(n.as_object()[2].second.as_u64(), 3u);
  // Converting collapses the repeats: the later "b" (3) replaces the first.
  EXPECT_EQ(base::json::to_string(n.to_value()), R"({"a":2,"b":3})");
}

TEST(JsonReader, FoundDescriptions) {
  struct Case {
    const char* text;
    const char* found;
  } cases[] = {
      {"null", "null"}, {"true", "boolean `true`"}, {"false", "boolean `false`"},
      {"-5", "integer `-5`"}, {"7", "integer `7`"}, {"1.5", "floating point `1.5`"},
      {"1e20", "floating point `1e20`"}, {"2.0", "floating point `2.0`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"}, {"[1]", "sequence"}, {"{}", "map"},
  };
  for (const auto& c : cases) {
    // Node and Value must describe every kind identically; floats keep a decimal point or
    // exponent, as in `2.0` and `1e20`, so they never read as integers.
    EXPECT_EQ(json::describe(json::parse_node(c.text).value()), c.found) << c.text;
    EXPECT_EQ(json::describe(json::parse_json_value(c.text).value()), c.found) << c.text;
  }
  // One, two and three or more names give the three forms of the expected list.
  EXPECT_EQ(json::expected_names({"a"}), "`a`");
  EXPECT_EQ(json::expected_names({"none", "EdDSA"}), "`none` or `EdDSA`");
  EXPECT_EQ(json::expected_names({"Ping", "ChangeSelf", "SendMessage"}), "one of `Ping`, `ChangeSelf`, `SendMessage`");
}

// A small record read straight from the text: what every record reader does.
namespace {
// name is required; count may be absent and then stays 0.
struct Rec {
  std::string name;
  std::uint32_t count = 0;
};

json::JsonResult<Rec> read_rec(std::string_view text) {
  json::Reader r(text);
  Rec rec;
  bool have_name = false, have_count = false;
  // read_number takes any number, so the kind is checked here: floats are invalid types, negatives
  // and values above 4294967295 invalid values; r.error puts the error after the number, column 30
  // for "count":4294967296.
  auto read_count = [&]() -> json::JsonResult<std::uint32_t> {
    JORV_TRY(auto n, r.read_number("u32"));
    if (n.kind == json::Number::Kind::F64)
      return base::Err{r.error(json::invalid_type(json::describe(n), "u32").message())};
    if (n.kind == json::Number::Kind::I64 || n.u > 0xFFFFFFFFu)
      return base::Err{r.error(json::invalid_value(json::describe(n), "u32").message())};
    return static_cast<std::uint32_t>(n.u);
  };
  // Only the first byte decides the form; anything else goes to invalid_type, which takes a scalar
  // so the error lands after it, column 3 for "x".
  const auto peek = r.peek_ws();
  if (peek == '{') {
    JORV_TRY([[maybe_unused]] auto e, r.enter_object());
    bool first = true;
    for (;;) {
      JORV_TRY(auto key, r.next_key(first));
      if (!key) break;
      if (*key == "name") {
        // Duplicates are caught right after the key, before its colon: the second "name" ends at
        // column 18.
        if (have_name) return base::Err{r.object_error(json::duplicate_field("name"))};
        JORV_TRY([[maybe_unused]] auto c, r.colon());
        JORV_TRY(rec.name, r.read_string("a string"));
        have_name = true;
      } else if (*key == "count") {
        if (have_count) return base::Err{r.object_error(json::duplicate_field("count"))};
        JORV_TRY([[maybe_unused]] auto c, r.colon());
        JORV_TRY(rec.count, read_count());
        have_count = true;
      } else {
        JORV_TRY([[maybe_unused]] auto c, r.colon());
        JORV_TRY([[maybe_unused]] auto s, r.skip_value());
      }
    }
    // Checked once next_key has met the closing brace; for {"count":1} the error lands on that
    // brace at column 11.
    if (!have_name) return base::Err{r.object_error(json::missing_field("name"))};
    JORV_TRY([[maybe_unused]] auto c, r.end_object());
  } else if (peek == '[') {
    JORV_TRY([[maybe_unused]] auto e, r.enter_array());
    bool first = true;
    JORV_TRY(bool more, r.next_element(first));
    // Each element is announced by next_element; false means the bracket came, and array_error
    // positions the length error there, column 5 for ["x"].
    if (!more) return base::Err{r.array_error(json::invalid_length(0, "struct Rec with 2 elements"))};
    JORV_TRY(rec.name, r.read_string("a string"));
    JORV_TRY(more, r.next_element(first));
    if (!more) return base::Err{r.array_error(json::invalid_length(1, "struct Rec with 2 elements"))};
    JORV_TRY(rec.count, read_count());
    // A comma where the bracket should be is reported as trailing characters on the extra element,
    // column 8 for ["x",1,2].
    JORV_TRY([[maybe_unused]] auto c, r.end_array());
  } else {
    return base::Err{r.invalid_type("struct Rec")};
  }
  // Anything but whitespace after the record fails here: the x at column 14.
  JORV_TRY([[maybe_unused]] auto f, r.finish());
  return rec;
}
}  // namespace

TEST(JsonReader, RecordConventions) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"name":"x","count":3})", "x/3"},
      {R"({"count":3,"other":{"deep":[1,{}]},"name":"x"})", "x/3"},
      {R"(["x",4])", "x/4"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":[5]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"x","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"x","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 24"},
      {R"({"name":"x","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"x","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"(["x"])", "invalid length 1, expected struct Rec with 2 elements at line 1 column 5"},
      {R"(["x",1,2])", "trailing characters at line 1 column 8"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {R"({"name":"x","other":[1,})", "expected value at line 1 column 24"},
      {R"({"name":"x","other":[1,]})", "trailing comma at line 1 column 24"},
      {R"({"name":"x"} x)", "trailing characters at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_rec(c.text);
    // Success prints name/count, so one expected string covers values and errors alike.
    const std::string got = r.ok() ? r.value().name + "/" + std::to_string(r.value().count) : r.error().display();
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(JsonReader, UnitVariants) {
  static constexpr std::string_view names[] = {"none", "EdDSA"};
  // A fresh Reader per text, read with read_unit_variant alone and no finish(), so only the
  // variant itself is checked.
  auto read = [](std::string_view text) -> std::string {
    json::Reader r(text);
    auto v = r.read_unit_variant(names);
    if (!v.ok()) return v.error().display();
    return std::to_string(v.value());
  };
  EXPECT_EQ(read(R"("EdDSA")"), "1");
  EXPECT_EQ(read(R"({"none":null})"), "0");
  // Unknown names are listed with expected_names and positioned after the closing quote.
  EXPECT_EQ(read(R"("HS256")"), "unknown variant `HS256`, expected `none` or `EdDSA` at line 1 column 7");
  // The object form's value must be null; any other value is an invalid type against "unit
  // variant", positioned after it.
  EXPECT_EQ(read(R"({"none":1})"), "invalid type: integer `1`, expected unit variant at line 1 column 9");
  // A number is neither a string nor an object, and it is reported as "expected value" on its
  // first byte.
  EXPECT_EQ(read("5"), "expected value at line 1 column 1");
}

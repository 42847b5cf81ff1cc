/*
 * Checks the float printer at each layout boundary: 1e15 stays plain, 1e16 turns scientific, and
 * 1e-7 and 5e-324 are scientific. A 32-bit float prints its own shortest digits. An object is
 * written with sorted keys, escaped control bytes and NaN as null.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace json = base::json;

TEST(JsonWriter, ShortestFloats) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e-7, "1e-7"}, {1.5e20, "1.5e20"},
      {123456.0, "123456.0"}, {0.001234, "0.001234"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {0.0, "0.0"}, {5e-324, "5e-324"}, {0.8999999761581421, "0.8999999761581421"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.value), c.text) << c.value;
  EXPECT_EQ(json::format_f32(0.9f), "0.9");
  EXPECT_EQ(json::format_f32(1e-7f), "1e-7");
  EXPECT_EQ(json::format_f32(48000.0f), "48000.0");
}

TEST(JsonWriter, ObjectsSortedAndEscaped) {
  json::Object o;
  o["b"] = json::Value(std::uint64_t{2});
  o["a"] = json::Value("x\"\n\x01");
  o["c"] = json::Value(json::Array{json::Value(nullptr), json::Value(true), json::Value(-3)});
  // NaN is not finite, so the writer emits null.
  o["d"] = json::Value(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(json::to_string(json::Value(o)), R"({"a":"x\"\n\u0001","b":2,"c":[null,true,-3],"d":null})");
}

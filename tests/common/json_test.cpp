/*
 * Tests the JSON layer: the rules json_equal applies to number kinds and key order, the canonical
 * output of the compact and pretty writers, the parser's nesting limit and its rejection of
 * malformed or trailing input, and how Error stacks a context over earlier messages and causes.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {
namespace {

// Parses text that must be valid; on failure it marks the test failed and returns a null Json so
// the caller can go on.
Json parse(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

TEST(JsonEqual, IntegersAndDoublesNeverMix) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"-1", "-1", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"9223372036854775807", "9223372036854775807", true},  // unsigned vs unsigned
      {"-9223372036854775808", "-9223372036854775808", true},
      {"0", "-0", true},  // both integers of value 0
      {"0.0", "-0.0", true},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1.0]", false},
      {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":null}", false},
      {"{\"a\":1}", "{\"a\":1.0}", false},
      {"null", "false", false},
      {"true", "1", false},
  };
  // Each pair is compared both ways to check that equality is symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal(parse(c.b), parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // A signed and an unsigned integer of the same value are equal.
  EXPECT_TRUE(json_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  // Equal bit patterns do not count: -1 and the largest unsigned value differ.
  EXPECT_FALSE(json_equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615ULL})));
}

TEST(JsonWriter, NumberFormsAndKeyOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1", "1"},
      {"1.0", "1.0"},
      {"2.50", "2.5"},
      {"1e2", "100.0"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
      {"\"Grüße \\u00e4\\n\\\"\"", "\"Grüße ä\\n\\\"\""},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
  };
  // Floats always keep a fraction (1e2 becomes 100.0), trailing zeros go, negative zero keeps its
  // sign, and integers above the signed range stay exact. Keys are sorted at every level, escapes
  // are decoded to UTF-8 with only the needed ones written back, and whitespace is dropped.
  for (const auto& c : cases) EXPECT_EQ(to_compact(parse(c.in)), c.out) << c.in;
  // The pretty form indents by two spaces and sorts keys the same way.
  EXPECT_EQ(to_pretty(parse("{\"b\":[1],\"a\":true}")), "{\n  \"a\": true,\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonParse, DepthLimitAndDuplicateKeys) {
  const std::string ok = std::string(256, '[') + std::string(256, ']');
  // One level deeper than the 256 accepted is refused.
  const std::string deep = std::string(257, '[') + std::string(257, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  EXPECT_FALSE(parse_json(deep).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("\"" + std::string(1000, '[') + "\"").has_value());
  // Escaped quotes do not end the string early.
  EXPECT_TRUE(parse_json("[\"\\\"" + std::string(300, '{') + "\"]").has_value());
  // The later of two equal keys wins.
  EXPECT_EQ(parse("{\"id\":1,\"id\":2}")["id"], 2);
  // Refused are empty or blank text, a trailing comma, a second value after the first, an invalid
  // UTF-8 byte inside a string, trailing content and a cut-off literal.
  for (const char* bad : {"", " ", "[1,]", "{\"a\":1}{}", "\"\xff\"", "[1] 2", "nul"}) {
    EXPECT_FALSE(parse_json(bad).has_value()) << bad;
  }
  // A NUL byte does not end the text early.
  EXPECT_FALSE(parse_json(std::string_view("123\0", 4)).has_value());
  EXPECT_FALSE(parse_json(std::string_view("{}\0 junk", 8)).has_value());
}

TEST(Error, PrintsCausesBlock) {
  EXPECT_EQ(Error("outer").display_with_causes(), "outer");
  // context() puts the new text in front as the message and moves the old message ahead of the
  // existing causes.
  const Error e = Error("LoadLibraryExW failed", {"libx.so: cannot open"}).context("Native DLL: /x");
  EXPECT_EQ(e.message, "Native DLL: /x");
  EXPECT_EQ(e.display_with_causes(),
            "Native DLL: /x\n\nCaused by:\n    LoadLibraryExW failed\n    libx.so: cannot open");
}

}  // namespace
}  // namespace kv77

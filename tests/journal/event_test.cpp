/*
 * Checks the Event record's text forms: event_body writes the fields in declaration order with a
 * compact payload, to_compact over event_to_json writes keys in byte order, and deserialize_event
 * reads either a keyed object or a seven-element array back into an Event. Round-trip cases check
 * that parsing a body and writing it again gives the same bytes. Equality compares payload number
 * types strictly. Malformed input yields one message that names the first fault with its line and
 * column.
 */
#include "journal/event.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kv77 {
namespace {

// Baseline event shared by the tests. Its session holds escaped quotes and its payload mixes an
// integer with doubles, so string escaping and number formatting both show in the body. The
// payload is built with z before a, yet the expected output lists a first.
Event sample() {
  return Event{"acct-7", "board-9", "\"g-1\"", "run-1:3:2", 2, "kv77.throw.correction",
               Json{{"z", 1}, {"a", Json::array({1.0, 0.1, 1e300})}}};
}

TEST(EventBody, FieldOrderAndCompactPayloadByteForByte) {
  const Event e = sample();
  // Top-level keys follow the struct's field order, while the nested payload object comes out
  // sorted (a before z), and 1e300 is written as 1e+300.
  EXPECT_EQ(event_body(e),
            R"({"owner":"acct-7","board":"board-9","session":"\"g-1\"","dart_id":"run-1:3:2","revision":2,)"
            R"("kind":"kv77.throw.correction","payload":{"a":[1.0,0.1,1e+300],"z":1}})");
  // The desktop object lists its keys in byte order instead.
  EXPECT_EQ(to_compact(event_to_json(e)),
            R"({"board":"board-9","dart_id":"run-1:3:2","kind":"kv77.throw.correction","owner":"acct-7",)"
            R"("payload":{"a":[1.0,0.1,1e+300],"z":1},"revision":2,"session":"\"g-1\""})");
}

// Each payload or text is written in one fixed form and reads back to an equal Event whose
// body is the same bytes again.
TEST(EventBody, RoundTripsByteForByte) {
  // Each case sets the payload and session and gives the exact text each must become inside the
  // body.
  struct Case {
    Json payload;
    std::string session;
    std::string payload_text;
    std::string session_text;
  };
  const Case cases[] = {
      {Json(1.0), "s", "1.0", R"("s")"},
      {Json(0.1), "s", "0.1", R"("s")"},
      {Json(1e300), "s", "1e+300", R"("s")"},
      {Json(-0.0), "s", "-0.0", R"("s")"},
      {Json(2.5e-8), "s", "2.5e-08", R"("s")"},
      {Json(std::numeric_limits<std::int64_t>::min()), "s", "-9223372036854775808", R"("s")"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "s", "18446744073709551615", R"("s")"},
      {Json(nullptr), "s", "null", R"("s")"},
      {Json{{"b", true}, {"a", Json::array()}, {"c", Json::object()}}, "s", R"({"a":[],"b":true,"c":{}})",
       R"("s")"},
      {Json("quote\" backslash\\ slash/ nl\n tab\t nul"), "ctl\x01\x1f del\x7f",
       R"("quote\" backslash\\ slash/ nl\n tab\t nul")", "\"ctl\\u0001\\u001f del\x7f\""},
      {Json("Würfel · Treffer 🎯"), "Übung €", "\"Würfel · Treffer 🎯\"", "\"Übung €\""},
  };
  for (const auto& c : cases) {
    Event e = sample();
    e.payload = c.payload;
    e.session = c.session;
    const std::string body = event_body(e);
    EXPECT_EQ(body, R"({"owner":"acct-7","board":"board-9","session":)" + c.session_text +
                        R"(,"dart_id":"run-1:3:2","revision":2,"kind":"kv77.throw.correction","payload":)" +
                        c.payload_text + "}");
    // Parsing must give an Event equal to the one written, and writing it again must reproduce the
    // body. Any number or string form that reparses into something else fails here.
    auto back = deserialize_event(body);
    // gtest builds the streamed message only when the assertion fails, so error() is read only
    // when there is no value.
    ASSERT_TRUE(back.has_value()) << body << ": " << back.error().message;
    EXPECT_EQ(*back, e) << body;
    EXPECT_EQ(event_body(*back), body);
  }
}

TEST(EventEquality, PayloadComparedStrictly) {
  Event a = sample();
  Event b = sample();
  // Integer 1 and double 1.0 are unequal payloads, but signed 1 and unsigned 1u compare equal. A
  // change of kind alone also breaks equality.
  a.payload = Json(1);
  b.payload = Json(1.0);
  EXPECT_FALSE(a == b);
  b.payload = Json(1u);
  EXPECT_TRUE(a == b);
  b.kind = "kv77.throw";
  EXPECT_FALSE(a == b);
}

TEST(DeserializeEvent, AcceptedForms) {
  const Event expected{"o", "b", "s", "d", 1, "k", Json(nullptr)};
  // The array form lists the values in field order without keys. The key "Owner" differs from
  // "owner" only in case, and it is ignored as unknown, so key matching is case-sensitive.
  const char* accepted[] = {
      R"({"owner":"o","board":"b","session":"s","dart_id":"d","revision":1,"kind":"k","payload":null})",
      // Other key order, whitespace, and an unknown key with a nested value, which is ignored.
      " \n\t{ \"payload\" : null , \"kind\":\"k\",\"note\":{\"x\":[1,{\"owner\":2}]},\"revision\":1,"
      "\"dart_id\":\"d\",\"session\":\"s\",\"board\":\"b\",\"owner\":\"o\"} \r\n",
      R"(["o","b","s","d",1,"k",null])",
      R"({"owner":"o","board":"b","session":"s","dart_id":"d","revision":1,"kind":"k","payload":null,"Owner":5})",
  };
  for (const char* text : accepted) {
    auto e = deserialize_event(text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().message;
    EXPECT_EQ(*e, expected) << text;
  }
  // Parsing accepts a negative revision and a non-null payload; the range of revision is not
  // checked while reading.
  auto negative = deserialize_event(R"(["o","b","s","d",-1,"k",{"a":1}])");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->revision, -1);
  // The int64 maximum still fits. One more is rejected in the error cases below.
  auto largest = deserialize_event(R"(["o","b","s","d",9223372036854775807,"k",0])");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->revision, std::numeric_limits<std::int64_t>::max());
}

TEST(DeserializeEvent, ErrorsNameTheFirstFaultWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Holds four of the seven keys, so the cases add owner, board or payload around it.
  const std::string rest = R"("session":"s","dart_id":"d","revision":1,"kind":"k")";
  // For the six-element array, column 23 is the closing bracket, where the seventh element was
  // expected.
  const Case cases[] = {
      {R"(["o","b","s","d",1,"k"])", "invalid length 6, expected struct Event with 7 elements at line 1 column 23"},
      {"[]", "invalid length 0, expected struct Event with 7 elements at line 1 column 2"},
      {R"({"owner":"o","board":"b",)" + rest + "}", "missing field `payload` at line 1 column 77"},
      {R"({"board":"b","session":"s","dart_id":"d","revision":1,"payload":1})",
       "missing field `owner` at line 1 column 66"},
      {R"({"owner":"o","board":"b","board":"b",)" + rest + R"(,"payload":1})",
       "duplicate field `board` at line 1 column 26"},
      // A duplicate is reported at once, before any missing key.
      {"{\n\"payload\":1,\n\"payload\":1}", "duplicate field `payload` at line 3 column 1"},
      {R"(["o","b","s","d",1.0,"k",null])", "invalid type: floating point `1.0`, expected i64 at line 1 column 18"},
      {R"(["o","b","s","d",1e2,"k",null])", "invalid type: floating point `100.0`, expected i64 at line 1 column 18"},
      {R"(["o","b","s","d",9223372036854775808,"k",null])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 18"},
      {R"(["o","b","s","d","1","k",null])", "invalid type: string \"1\", expected i64 at line 1 column 18"},
      {R"([5,"b","s","d",1,"k",null])", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"(["o","b",null,"d",1,"k",null])", "invalid type: null, expected a string at line 1 column 10"},
      {R"(["o","b","s","d",1,"k",null,8])",
       "trailing element, expected struct Event with 7 elements at line 1 column 29"},
      {R"(["o","b","s","d",1,"k",null] x)", "trailing characters at line 1 column 30"},
      {R"("event")", "invalid type: string \"event\", expected struct Event at line 1 column 1"},
      {"42", "invalid type: integer `42`, expected struct Event at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"owner":"o")", "EOF while parsing an object at line 1 column 13"},
      {R"({"owner":"o",})", "trailing comma at line 1 column 14"},
      {R"({"owner" "o"})", "expected `:` at line 1 column 10"},
      {R"({owner:"o"})", "key must be a string at line 1 column 2"},
  };
  // An ASSERT inside the loop ends the whole test at the first case that parses, so later cases go
  // unchecked.
  for (const auto& c : cases) {
    auto e = deserialize_event(c.text);
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error().message, c.message) << c.text;
  }
}

TEST(DeserializeEvent, SyntaxErrorsInsideValuesCarryTheReaderMessage) {
  // Unknown keys are skipped, but their value must still be JSON.
  for (const char* text : {R"({"note":tru,"owner":"o"})", R"({"note":[1,],"owner":"o"})",
                           R"(["o","b","s","d",1,"k",{"a":1,}])", "[\"o\",\"b\",\"s\",\"d\",1,\"k\",\"\x01\"]"}) {
    auto e = deserialize_event(text);
    ASSERT_FALSE(e.has_value()) << text;
    // Only the position suffix is checked, not the reader's exact wording. Ruling out "missing
    // field" shows that parsing stopped at the bad value rather than at the end of the object.
    EXPECT_NE(e.error().message.find(" at line 1 column "), std::string::npos) << e.error().message;
    EXPECT_EQ(e.error().message.find("missing field"), std::string::npos) << e.error().message;
  }
}

}  // namespace
}  // namespace kv77

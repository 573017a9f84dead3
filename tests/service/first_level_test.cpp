/*
 * Checks preview requests in two layers: read_preview_request and check_preview_request decide
 * from the fields alone whether a request is in range, and handle_first_level then answers on the
 * output stream. A refused request becomes an error reply line. An accepted one becomes a header
 * line followed by raw image bytes.
 */
#include <gtest/gtest.h>

#include "service/first_level_commands.hpp"
#include "service_fixture.hpp"

namespace kv77 {
namespace {

TEST(Preview, ParametersAndLimits) {
  struct Case {
    const char* request;
    bool ok;
  } cases[] = {
      {R"({"camera":0,"width":1024,"height":768})", true},
      {R"({"camera":2,"width":1,"height":1})", true},
      {R"({"camera":3,"width":10,"height":10})", false},
      {R"({"camera":1.0,"width":10,"height":10})", false},
      {R"({"camera":-1,"width":10,"height":10})", false},
      {R"({"camera":"1","width":10,"height":10})", false},
      {R"({"width":10,"height":10})", false},
      {R"({"camera":0,"width":0,"height":10})", false},
      {R"({"camera":0,"width":1025,"height":768})", false},
      {R"({"camera":0,"width":1024,"height":769})", false},
      {R"({"camera":0,"width":"10","height":10})", false},
      {R"({"camera":0,"width":1280,"height":960,"scaled":true})", true},
      {R"({"camera":0,"width":1281,"height":960,"scaled":true})", false},
      {R"({"camera":0,"width":4096,"height":3072,"full":true})", true},
      {R"({"camera":0,"width":4096,"height":3072,"full":true,"scaled":true})", true},
      {R"({"camera":0,"width":4096,"height":3072,"full":"yes"})", false},
      {R"({"camera":0,"width":800,"height":800,"board":true,"full":true})", true},  // the board check comes later
  };
  // The table pins the limits. The camera must be an integer from 0 to 2, so 1.0, -1 and "1" fail.
  // Width and height run from 1 up to 1024x768, up to 1280x960 with "scaled", and up to 4096x3072
  // with "full". "full" must be a boolean.
  for (const auto& c : cases) {
    const auto p = read_preview_request(parse_json(c.request).value());
    EXPECT_EQ(check_preview_request(p).has_value(), c.ok) << c.request;
  }
}

TEST(Preview, RepliesWithBytesOrErrors) {
  testing::CapturedOutput out;
  ManualClock clock;
  auto state = testing::make_state(testing::fixture_library("good"), out.writer(), clock);
  ASSERT_TRUE(state);
  // .value() requires handle_first_level itself to succeed even for refused previews, because
  // refusals are written to the output as replies and are not returned as errors.
  auto preview = [&](const char* request) {
    return handle_first_level(*state, parse_json(request).value(), "preview").value();
  };
  // Sent before sign-in, so this one gets the sign-in error reply.
  preview(R"({"id":1,"camera":0,"width":2,"height":2})");
  state->cloud = testing::signed_in_cloud();
  preview(R"({"id":2,"camera":0,"width":2,"height":1})");
  preview(R"({"id":3,"camera":0,"width":800,"height":800,"board":true,"full":true})");
  preview(R"({"id":4,"camera":0,"width":300,"height":200,"board":true})");
  // The six binary bytes follow the header line directly, with no newline of their own. The next
  // reply starts right after them.
  const std::string text = out.text();
  const std::string expected =
      R"({"error":"Bitte zuerst anmelden","id":1,"ok":false,"type":"reply"})"
      "\n"
      R"({"binary_length":6,"id":2,"ok":true,"result":{},"type":"reply"})"
      "\n" +
      std::string("\0\1\2\3\4\5", 6) +
      R"({"error":"INVALID_PREVIEW_SIZE","id":3,"ok":false,"type":"reply"})"
      "\n"
      R"({"error":"INVALID_PREVIEW_SIZE","id":4,"ok":false,"type":"reply"})"
      "\n";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kv77

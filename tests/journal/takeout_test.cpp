/*
 * Checks which cloud replies count as a dart-removal reply, how takeout round ids are built from a
 * reply's round field, and the payload sent when a takeout starts and finishes.
 */
#include <gtest/gtest.h>

#include "journal/takeout.hpp"

namespace kv77 {
namespace {

Json parse(const char* t) { return parse_json(t).value(); }

TEST(Takeout, RecognisesRemovalReplies) {
  // Only a boolean true counts, so 1 for hand_confirmed or engine_flags.takeout does not. A
  // removal result counts only under status DETECTION, and EMPTY_RESET is not one even with the
  // takeout flag.
  struct Case {
    const char* reply;
    bool removal;
  } cases[] = {
      {R"({"hand_confirmed":true,"status":"WAIT_NEW_FRAMES"})", true},
      {R"({"hand_confirmed":1,"status":"WAIT_NEW_FRAMES"})", false},
      {R"({"status":"DETECTION","result":{"status":"DART_REMOVED"}})", true},
      {R"({"status":"DETECTION","result":{"status":"EMPTY_PENDING"}})", true},
      {R"({"status":"DETECTION","result":{"status":"EMPTY_RESET","engine_flags":{"takeout":true}}})", false},
      {R"({"status":"DETECTION","result":{"status":"OK","engine_flags":{"takeout":true}}})", true},
      {R"({"status":"DETECTION","result":{"status":"OK","engine_flags":{"takeout":1}}})", false},
      {R"({"status":"DETECTION"})", false},
      {R"({"status":"WAIT_INTERVAL","result":{"status":"DART_REMOVED"}})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_takeout_reply(parse(c.reply)), c.removal) << c.reply;
}

TEST(Takeout, IdsAndPayload) {
  // The round is written as compact JSON, so a string round keeps its quotes, and a missing field
  // or a null reply gives null.
  EXPECT_EQ(format_takeout_round_id("S", parse(R"({"round":3})")), "takeout:S:3");
  EXPECT_EQ(format_takeout_round_id("S", parse(R"({"round":"3"})")), "takeout:S:\"3\"");
  EXPECT_EQ(format_takeout_round_id("S", parse(R"({})")), "takeout:S:null");
  EXPECT_EQ(format_takeout_round_id("S", Json(nullptr)), "takeout:S:null");
  const std::string id = new_takeout_id();
  // "takeout:" is 8 characters, and 36 more follow it.
  EXPECT_EQ(id.size(), 8u + 36u);
  EXPECT_EQ(id.rfind("takeout:", 0), 0u);
  EXPECT_EQ(to_compact(takeout_payload("takeout:x", false)),
            R"({"engineId":"takeout:x:started","event":"started","status":"Takeout","takeoutId":"takeout:x"})");
  EXPECT_EQ(to_compact(takeout_payload("takeout:x", true)),
            R"({"engineId":"takeout:x:finished","event":"finished","status":"Throw","takeoutId":"takeout:x"})");
}

}  // namespace
}  // namespace kv77

/*
 * Tests the board-status builder. build_board_state turns a runtime reply and the local-test flag
 * into a pair of board state and camera state. One test checks that pair as exact compact text for
 * replies that are not usable objects, and another checks it key by key against a table of
 * replies. camera_state_entries and answer_state_request are checked on pairs from the same
 * builder. SharedBoardStatus is checked for answering with the pair last passed to replace, and
 * for handing readers a whole pair while another thread keeps replacing it. Most replies start
 * from a ready baseline of three fresh cameras and get a merge patch applied on top.
 */
#include "board_status/board_status.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kv77 {
namespace {

// Builds one camera entry with the raw reply keys. The age is a Json, so cases can pass signed,
// unsigned, floating, text or missing values to the freshness rule.
Json camera(bool opened, bool running, Json age) {
  return {{"opened", opened}, {"running", running}, {"frame_age_ms", std::move(age)}};
}

// 40 ms lies well inside the 0 to 500 window that the table probes, so this camera counts as
// opened, running and delivering fresh frames.
Json fresh_camera() { return camera(true, true, 40); }

// A started runtime with three open cameras delivering fresh frames.
Json ready_reply() {
  return {{"running", true}, {"cameras", Json::array({fresh_camera(), fresh_camera(), fresh_camera()})}};
}

// ready_reply() with camera 1 replaced.
Json ready_with_camera1(Json cam) {
  // Camera 1 is the middle of three, so one bad entry is enough to move a ready board back to
  // Starting while cameras 0 and 2 stay fresh.
  Json r = ready_reply();
  r["cameras"][1] = std::move(cam);
  return r;
}

// merge_patch adds or replaces keys, merges nested objects and removes keys set to null. For
// example, with(ready, {{"running", false}}) keeps the three cameras and only flips running. base
// is taken by value, so the caller's Json is never changed.
Json with(Json base, const Json& patch) {
  base.merge_patch(patch);
  return base;
}

// Only the length of this array feeds dartCount. For example, entries(3) on a ready board gives
// dartCount 3 and status Takeout.
Json entries(int n) {
  Json a = Json::array();
  for (int i = 0; i < n; ++i) a.push_back({{"field", "S20"}});
  return a;
}

// Wraps fields under "last_result", the sub-object from which the builder reads phase, reason,
// engine flags and dart entries.
Json last_result(Json fields) { return {{"last_result", std::move(fields)}}; }

TEST(BuildBoardState, EmptyReplyGivesTheInitialPairWithKeysInByteOrder) {
  // The keys appear in byte order, so to_compact has to emit sorted keys for this comparison to
  // hold. The camera state always lists ids 0, 1 and 2, even when the reply has no cameras.
  const std::string board =
      R"({"calibrating":false,"controlCommands":["start","stop","reset","calibrate"],)"
      R"("controlVersion":1,"dartCount":0,"engineFlags":null,"handConfirmed":false,)"
      R"("localTest":false,"nativePhase":null,"nativeReason":null,"resetPending":false,)"
      R"("running":false,"scoringTransport":"board-service-v1","startupPending":false,)"
      R"("status":"Stopped","takeoutPending":false})";
  const std::string cameras =
      R"({"cameras":[{"id":0,"isOpened":false,"isRunning":false},)"
      R"({"id":1,"isOpened":false,"isRunning":false},)"
      R"({"id":2,"isOpened":false,"isRunning":false}],"isOpened":false,"isRunning":false})";

  // A reply that is not an object at all reads like an empty one.
  for (const Json& reply : {Json::object(), Json(), Json::array({1, 2}), Json("running")}) {
    // An object, null, an array and a string must each give the identical initial pair. The dump
    // in the failure message names the reply that broke.
    const BoardStatus pair = build_board_state(reply, false);
    EXPECT_EQ(to_compact(pair.board_state), board) << reply.dump();
    EXPECT_EQ(to_compact(pair.camera_state), cameras) << reply.dump();
  }
}

// One row of the board table: the reply, the local-test flag and just the board-state keys the row
// cares about.
struct BoardCase {
  const char* name;
  Json reply;
  bool local_test;
  Json expect;  // the board state keys to check and their values
};

TEST(BuildBoardState, RuleAndFieldsTable) {
  const Json ready = ready_reply();
  // Rows are grouped by the status they reach. Keys a row leaves out are not checked for that row,
  // so each row pins only the behaviour it names.
  const std::vector<BoardCase> cases = {
      // Stopped: only the boolean "running" true starts the board.
      {"not started", with(ready, {{"running", false}}), false, {{"status", "Stopped"}, {"running", false}}},
      {"running as text", with(ready, {{"running", "true"}}), false, {{"status", "Stopped"}}},
      {"setup_only while stopped", {{"running", false}, {"setup_only", true}, {"startup_pending", true},
                                    {"reset_pending", true}},
       false, {{"status", "Stopped"}, {"calibrating", false}, {"startupPending", false}, {"resetPending", false}}},
      {"stopped with local test", Json::object(), true, {{"status", "Stopped"}, {"localTest", true}}},

      // Starting: started but not ready.
      {"started without cameras", {{"running", true}}, false, {{"status", "Starting"}, {"running", false}}},
      {"calibration rejected", with(ready, last_result({{"status", "CALIBRATION_REJECTED"}})), false,
       {{"status", "Starting"}, {"running", false}, {"nativePhase", "CALIBRATION_REJECTED"}}},
      {"setup only", with(ready, {{"setup_only", true}}), false,
       {{"status", "Starting"}, {"calibrating", true}}},
      {"startup pending", with(ready, {{"startup_pending", true}}), false,
       {{"status", "Starting"}, {"startupPending", true}}},
      {"reset pending", with(ready, {{"reset_pending", true}}), false,
       {{"status", "Starting"}, {"resetPending", true}}},
      {"two cameras", {{"running", true}, {"cameras", Json::array({fresh_camera(), fresh_camera()})}}, false,
       {{"status", "Starting"}}},
      {"four cameras", {{"running", true}, {"cameras", Json::array({fresh_camera(), fresh_camera(),
                                                                    fresh_camera(), fresh_camera()})}},
       false, {{"status", "Starting"}}},
      {"camera not running", ready_with_camera1(camera(true, false, 40)), false, {{"status", "Starting"}}},
      {"camera entry not an object", ready_with_camera1(Json(true)), false, {{"status", "Starting"}}},
      {"not ready, hand at board", with(ready, {{"startup_pending", true}, {"hand_confirmed", true}}), false,
       {{"status", "Starting"}, {"takeoutPending", false}, {"handConfirmed", true}}},
      {"not ready with local test", {{"running", true}}, true, {{"status", "Starting"}}},

      // Frame age: a number from 0 to 500 inclusive.
      {"age 500", ready_with_camera1(camera(true, true, 500)), false, {{"status", "Throw"}, {"running", true}}},
      // A parsed non-negative integer is unsigned.
      {"age 500 unsigned", ready_with_camera1(camera(true, true, Json(std::uint64_t{500}))), false,
       {{"status", "Throw"}}},
      {"age 501 unsigned", ready_with_camera1(camera(true, true, Json(std::uint64_t{501}))), false,
       {{"status", "Starting"}}},
      {"age 0", ready_with_camera1(camera(true, true, 0)), false, {{"status", "Throw"}}},
      {"age 499.9", ready_with_camera1(camera(true, true, 499.9)), false, {{"status", "Throw"}}},
      {"age 500.0 float", ready_with_camera1(camera(true, true, 500.0)), false, {{"status", "Throw"}}},
      {"age 500.5", ready_with_camera1(camera(true, true, 500.5)), false, {{"status", "Starting"}}},
      {"age 501", ready_with_camera1(camera(true, true, 501)), false, {{"status", "Starting"}}},
      {"age -1", ready_with_camera1(camera(true, true, -1)), false, {{"status", "Starting"}}},
      {"age -0.5", ready_with_camera1(camera(true, true, -0.5)), false, {{"status", "Starting"}}},
      {"age huge unsigned", ready_with_camera1(camera(true, true, Json(std::uint64_t{1} << 63))), false,
       {{"status", "Starting"}}},
      {"age as text", ready_with_camera1(camera(true, true, "10")), false, {{"status", "Starting"}}},
      {"age missing", ready_with_camera1({{"opened", true}, {"running", true}}), false,
       {{"status", "Starting"}}},
      // Readiness looks at fresh frames, not at "opened".
      {"camera fresh but not opened", ready_with_camera1(camera(false, true, 40)), false, {{"status", "Throw"}}},

      // Ready: Throw, Takeout or (local test) Running.
      {"ready, no darts", ready, false,
       {{"status", "Throw"}, {"running", true}, {"dartCount", 0u}, {"takeoutPending", false}}},
      {"ready, two darts", with(ready, last_result({{"entries", entries(2)}})), false,
       {{"status", "Throw"}, {"dartCount", 2u}}},
      {"ready, two darts, hand confirmed",
       with(ready, with(last_result({{"entries", entries(2)}}), {{"hand_confirmed", true}})), false,
       {{"status", "Takeout"}, {"takeoutPending", true}, {"handConfirmed", true}}},
      {"ready, three darts, no removal", with(ready, last_result({{"entries", entries(3)}})), false,
       {{"status", "Takeout"}, {"takeoutPending", false}, {"dartCount", 3u}}},
      {"ready, three darts, local test", with(ready, last_result({{"entries", entries(3)}})), true,
       {{"status", "Running"}, {"takeoutPending", false}, {"localTest", true}}},
      {"ready, hand confirmed, local test", with(ready, {{"hand_confirmed", true}}), true,
       {{"status", "Running"}, {"takeoutPending", true}}},
      {"engine takeout flag", with(ready, last_result({{"engine_flags", {{"takeout", true}}}})), false,
       {{"status", "Takeout"}, {"takeoutPending", true}, {"engineFlags", {{"takeout", true}}}}},
      {"engine takeout flag as text", with(ready, last_result({{"engine_flags", {{"takeout", "true"}}}})), false,
       {{"status", "Throw"}, {"takeoutPending", false}, {"engineFlags", {{"takeout", "true"}}}}},
      {"phase EMPTY_PENDING", with(ready, last_result({{"status", "EMPTY_PENDING"}})), false,
       {{"status", "Takeout"}, {"takeoutPending", true}, {"nativePhase", "EMPTY_PENDING"}}},
      {"phase DART_REMOVED", with(ready, last_result({{"status", "DART_REMOVED"}})), false,
       {{"status", "Takeout"}, {"takeoutPending", true}}},
      {"phase EMPTY_RESET", with(ready, last_result({{"status", "EMPTY_RESET"}})), false,
       {{"status", "Throw"}, {"takeoutPending", false}}},
      {"phase matched exactly", with(ready, last_result({{"status", "dart_removed"}})), false,
       {{"status", "Throw"}}},

      // Copies from "last_result", and what counts as absent.
      {"reason copied as is", with(ready, last_result({{"status", "DETECTION"}, {"reason", {{"code", 7}}}})),
       false, {{"nativePhase", "DETECTION"}, {"nativeReason", {{"code", 7}}}}},
      {"reason null stays null", with(ready, last_result({{"reason", nullptr}})), false,
       {{"nativeReason", nullptr}, {"nativePhase", nullptr}}},
      {"phase not a text", with(ready, last_result({{"status", 3}})), false,
       {{"nativePhase", nullptr}, {"status", "Throw"}}},
      {"engine flags not an object", with(ready, last_result({{"engine_flags", Json::array({"takeout"})}})),
       false, {{"engineFlags", nullptr}}},
      {"entries not an array", with(ready, last_result({{"entries", {{"a", 1}, {"b", 2}, {"c", 3}}}})), false,
       {{"dartCount", 0u}, {"status", "Throw"}}},
      {"last_result not an object", with(ready, {{"last_result", Json::array({"DART_REMOVED"})}}), false,
       {{"status", "Throw"}, {"nativePhase", nullptr}, {"dartCount", 0u}}},
  };

  // SCOPED_TRACE tags every failure inside the loop with the row name, because one test body runs
  // many rows.
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json state = build_board_state(c.reply, c.local_test).board_state;
    for (const auto& [key, value] : c.expect.items()) {
      // Each expected key must exist before its value is compared. This way a missing key fails as
      // absent instead of being compared as null.
      ASSERT_TRUE(state.contains(key)) << key;
      EXPECT_TRUE(json_equal(state[key], value)) << key << ": got " << state[key].dump() << ", want "
                                                  << value.dump();
    }
    // The builder itself never adds "control". Only the status poll adds it, as the shared-status
    // test below shows.
    EXPECT_FALSE(state.contains("control"));
  }
}

// The table only compares values, so the numeric kinds are pinned here. dartCount must be unsigned
// and controlVersion an integer.
TEST(BuildBoardState, DartCountIsAnUnsignedInteger) {
  const Json state = build_board_state(with(ready_reply(), last_result({{"entries", entries(2)}})), false)
                         .board_state;
  EXPECT_TRUE(state["dartCount"].is_number_unsigned());
  EXPECT_TRUE(state["controlVersion"].is_number_integer());
}

// is_opened and is_running are the top-level flags of the camera state. entries lists the
// per-camera flag pairs.
struct CameraCase {
  const char* name;
  Json reply;
  bool is_opened;
  bool is_running;
  std::vector<std::pair<bool, bool>> entries;  // (isOpened, isRunning) of cameras 0, 1, 2
};

// Read from the rows: top-level isOpened needs three entries whose "opened" is the boolean true.
// Top-level isRunning also needs the reply's "running" true and three fresh frames; for example,
// age 900 on camera 1 clears it. A per-entry isRunning follows that camera's own boolean
// "running", whatever its frame age. Text or numeric flags count as false. The list is always
// three long: missing cameras become false pairs and a fourth camera is dropped.
TEST(CameraState, Table) {
  const Json ready = ready_reply();
  const std::vector<CameraCase> cases = {
      {"no cameras key", {{"running", true}}, false, false, {{false, false}, {false, false}, {false, false}}},
      {"cameras not an array", {{"running", true}, {"cameras", {{"0", fresh_camera()}}}}, false, false,
       {{false, false}, {false, false}, {false, false}}},
      {"three open and fresh", ready, true, true, {{true, true}, {true, true}, {true, true}}},
      {"open and fresh but not started", with(ready, {{"running", false}}), true, false,
       {{true, true}, {true, true}, {true, true}}},
      {"two cameras", {{"running", true}, {"cameras", Json::array({fresh_camera(), camera(true, false, 40)})}},
       false, false, {{true, true}, {true, false}, {false, false}}},
      {"four cameras: only the first three reported",
       {{"running", true},
        {"cameras", Json::array({fresh_camera(), fresh_camera(), camera(false, false, 40), fresh_camera()})}},
       false, false, {{true, true}, {true, true}, {false, false}}},
      {"stale frame: camera still running, board not", ready_with_camera1(camera(true, true, 900)), true, false,
       {{true, true}, {true, true}, {true, true}}},
      {"camera closed", ready_with_camera1(camera(false, true, 40)), false, true,
       {{true, true}, {false, true}, {true, true}}},
      {"flags of other types", ready_with_camera1({{"opened", "true"}, {"running", 1}, {"frame_age_ms", 40}}),
       false, false, {{true, true}, {false, false}, {true, true}}},
      {"element not an object", ready_with_camera1(nullptr), false, false,
       {{true, true}, {false, false}, {true, true}}},
  };

  for (const CameraCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json cam = build_board_state(c.reply, false).camera_state;
    EXPECT_TRUE(json_equal(cam["isOpened"], Json(c.is_opened)));
    EXPECT_TRUE(json_equal(cam["isRunning"], Json(c.is_running)));
    Json want = Json::array();
    // i is a size_t, so each expected "id" is unsigned, matching the builder's ids 0, 1 and 2.
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      want.push_back({{"id", i}, {"isOpened", c.entries[i].first}, {"isRunning", c.entries[i].second}});
    EXPECT_TRUE(json_equal(cam["cameras"], want)) << cam["cameras"].dump();
    // The standalone camera_state_entries must give the same list as the builder's camera state
    // for the same reply.
    EXPECT_TRUE(json_equal(camera_state_entries(c.reply), want));
  }
}

// Only the exact texts "get_state" and "get_cam_state" are answered. The reply wraps the board or
// camera state under "data" with type "state" or "cam_state". Changes of case, added whitespace or
// the response type names give no answer.
TEST(AnswerStateRequest, AnswersOnlyTheTwoRequestTypes) {
  // Hand confirmed plus local test makes the state non-default (status Running, takeoutPending
  // true), so answering with the wrong pair would show.
  const BoardStatus pair = build_board_state(with(ready_reply(), {{"hand_confirmed", true}}), true);

  const auto state = answer_state_request(pair, "get_state");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(json_equal(*state, Json{{"type", "state"}, {"data", pair.board_state}}));

  const auto cam = answer_state_request(pair, "get_cam_state");
  ASSERT_TRUE(cam.has_value());
  EXPECT_TRUE(json_equal(*cam, Json{{"type", "cam_state"}, {"data", pair.camera_state}}));

  for (const char* other : {"state", "cam_state", "", "GET_STATE", "get_state ", "get_cam_state\n", "engine_start"})
    EXPECT_FALSE(answer_state_request(pair, other).has_value()) << '"' << other << '"';
}

TEST(SharedBoardStatus, AnswersTheFirstPairUntilReplaced) {
  // The shared status starts from the initial pair, which a reply-less start-up yields.
  SharedBoardStatus shared(build_board_state(Json::object(), false));

  const auto first = shared.answer("get_state");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["data"]["status"], "Stopped");
  EXPECT_FALSE((*first)["data"].contains("control"));

  // The status poll adds the remote-control value before it swaps the pair in.
  BoardStatus next = build_board_state(ready_reply(), false);
  // "control" is added after building. This shows that replace stores the pair as given, extra
  // keys included.
  next.board_state["control"] = {{"type", "board_command_result"}, {"status", "done"}};
  shared.replace(next);

  const auto second = shared.answer("get_state");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(json_equal((*second)["data"], next.board_state));
  const auto cams = shared.answer("get_cam_state");
  ASSERT_TRUE(cams.has_value());
  EXPECT_TRUE(json_equal((*cams)["data"], next.camera_state));

  // copy returns both halves together, as the concurrency test below relies on.
  const BoardStatus copy = shared.copy();
  EXPECT_TRUE(json_equal(copy.board_state, next.board_state));
  EXPECT_TRUE(json_equal(copy.camera_state, next.camera_state));
  // The shared object applies the same request filter, so the response type name "state" is not a
  // request.
  EXPECT_FALSE(shared.answer("state").has_value());
}

// A writer alternates 2000 replacements between pairs a and b while the main thread copies. a and
// b differ in both halves (empty reply against ready with local test), so a copy that matches
// neither whole pair counts as mixed. A mix is caught only if the timing exposes it during the
// run.
TEST(SharedBoardStatus, ReadersNeverSeeAMixedPair) {
  const BoardStatus a = build_board_state(Json::object(), false);
  const BoardStatus b = build_board_state(ready_reply(), true);
  SharedBoardStatus shared(a);

  // stop is atomic, so the reader loop sees the writer finish without a data race.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) shared.replace(i % 2 == 0 ? b : a);
    stop = true;
  });

  int mixed = 0;
  while (!stop) {
    const BoardStatus seen = shared.copy();
    const bool is_a = json_equal(seen.board_state, a.board_state) && json_equal(seen.camera_state, a.camera_state);
    const bool is_b = json_equal(seen.board_state, b.board_state) && json_equal(seen.camera_state, b.camera_state);
    if (!is_a && !is_b) ++mixed;
  }
  // The writer is joined before the assertion, so every replacement has finished when mixed is
  // checked.
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace kv77

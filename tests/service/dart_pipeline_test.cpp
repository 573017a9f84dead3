/*
 * Tests handle_detection_result, the pipeline that turns each runtime poll reply into journal rows
 * and local_event output lines. Each test polls through the real runtime bridge against the
 * simulated runtime, using either scripted replies or simulated throws and removals. It then reads
 * the journal file with its own read-only connection and inspects the captured output. The cases
 * cover: an unchanged dart stored once, corrections raising the revision, and waiting replies
 * keeping the status snapshot. They also cover removals storing board.empty and, with a signed-in
 * cloud, darts in a game that also store kv77.* events, plus the no-context latch and local test.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>

#include "journal/journal.hpp"
#include "service/dart_pipeline.hpp"
#include "service_fixture.hpp"
#include "sim_env.hpp"

namespace kv77 {
namespace {

using testing::CapturedOutput;
using testing::SimEnv;

// Rows of the journal file, read through a connection of the test's own.
struct JournalRows {
  // The two vectors run in rowid order, and the same index in each belongs to the same row.
  std::vector<std::string> kinds;
  std::vector<std::string> receipts;
};
JournalRows read_rows(const std::filesystem::path& path) {
  JournalRows rows;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // coalesce turns a null receipt into "pending", so an unacknowledged cloud event reads "pending"
  // while local rows read their stored receipt.
  sqlite3_prepare_v2(db, "SELECT kind, coalesce(receipt,'pending') FROM events ORDER BY rowid", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.kinds.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    rows.receipts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Selected and nominal field are the same, so the dart's field is exactly the one given. A null
// field gives a dart whose field is undecided.
Json dart_entry(int id, int round, int event, Json field) {
  return Json{{"id", id},
              {"round", round},
              {"event", event},
              {"field", {{"selected_field", field}, {"nominal_field", field}}},
              {"board_xy_nominal_mm", Json::array({1.5, -2.0})}};
}
// Extra keys overwrite the result's defaults. For example, {"round": 3} replaces the default round
// 1.
Json detection(Json entries, const char* result_status = "OK", Json extra = Json::object()) {
  Json result = {{"status", result_status}, {"entries", std::move(entries)}, {"round", 1}};
  for (auto& [k, v] : extra.items()) result[k] = v;
  return Json{{"status", "DETECTION"}, {"result", std::move(result)}};
}

struct PipelineTest : ::testing::Test {
  CapturedOutput out;
  ManualClock clock;
  std::unique_ptr<testing::OwnedState> state;
  SimEnv& sim = SimEnv::get();

  void SetUp() override {
    state = testing::make_state(KV77_SIM_LIB, out.writer(), clock);
    ASSERT_TRUE(state);
    // With the board active and session "run-1", dart ids take the form "run-1:round:event".
    state->board_active = true;
    state->session_text = "run-1";
  }
  // Has the simulated runtime answer the next `times` polls with `reply`, then polls once through
  // the real bridge and hands the reply to the pipeline.
  void script(const Json& reply, int times = 1) {
    // The simulated runtime answers the next `times` poll commands with `reply`.
    sim.control(Json{{"reply", {{"command", "poll"}, {"with", reply}, {"times", times}}}});
  }
  Status poll_once() {
    auto reply = state->runtime.call(Json{{"command", "poll"}});
    // A failing runtime call becomes a failed status, and the pipeline never sees it.
    if (!reply) return fail(reply.error());
    return handle_detection_result(*state, *reply);
  }
  std::vector<Json> local_events() {
    std::vector<Json> out_events;
    for (const auto& line : out.lines()) {
      auto v = parse_json(line).value();
      if (v["type"] == "local_event") out_events.push_back(v["event"]);
    }
    return out_events;
  }
};

TEST_F(PipelineTest, UnchangedDartIsStoredOnceAndCorrectionsGetRevisions) {
  // Ten identical replies leave the signature unchanged, so only one dart.observed row is stored.
  script(detection(Json::array({dart_entry(1, 1, 1, "S20")})), 10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(poll_once().has_value());
  // A changed field for the same round and event stores dart.corrected with revision 2.
  script(detection(Json::array({dart_entry(1, 1, 1, "T20")})));
  ASSERT_TRUE(poll_once().has_value());

  const auto rows = read_rows(state->journal_path);
  EXPECT_EQ(rows.kinds, (std::vector<std::string>{"dart.observed", "dart.corrected"}));
  EXPECT_EQ(rows.receipts, (std::vector<std::string>{"local", "local"}));
  const auto events = local_events();
  ASSERT_EQ(events.size(), 2u);
  // Without a cloud, the owner is UNASSIGNED_LOCAL and the board is local-preview. estimated is
  // false when the reply lacks it, and recognition_timing is null.
  EXPECT_EQ(to_compact(events[0]),
            R"({"board":"local-preview","dart_id":"run-1:1:1","kind":"dart.observed","owner":"UNASSIGNED_LOCAL",)"
            R"("payload":{"board_xy_mm":[1.5,-2.0],"estimated":false,"event":1,"field":"S20","id":1,)"
            R"("recognition_timing":null,"round":1},"revision":1,"session":"run-1"})");
  EXPECT_EQ(events[1]["revision"], 2);
  EXPECT_EQ(events[1]["payload"]["field"], "T20");
  // The snapshot is the last reply with the last detection attached.
  EXPECT_EQ(state->status_snapshot["last_detection"]["entries"][0]["field"]["selected_field"], "T20");
}

TEST_F(PipelineTest, DartsThrownOnTheSimulatedBoard) {
  // After start, the simulator produces the detections itself from the throws it is given.
  ASSERT_TRUE(state->runtime.call(Json{{"command", "start"}, {"config", Json::object()}}).has_value());
  // Two controls are sent in one array, a throw and the estimated flag. The test expects estimated
  // to be true on the S5 dart's payload.
  sim.control(Json::array({Json{{"throw", {{"field", "D16"}, {"x", 10.0}, {"y", 20.0}}}},
                           Json{{"estimated", true}}}));
  // Three polls per throw let the simulator report the dart. Each throw gets its own dart id and
  // exactly one row.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll_once().has_value());
  sim.control(Json{{"throw", {{"field", "S5"}, {"x", 0.0}, {"y", 50.0}}}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll_once().has_value());
  const auto events = local_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["payload"]["field"], "D16");
  EXPECT_EQ(events[1]["payload"]["field"], "S5");
  EXPECT_EQ(events[1]["payload"]["estimated"], true);
  EXPECT_NE(events[0]["dart_id"], events[1]["dart_id"]);
  EXPECT_EQ(read_rows(state->journal_path).kinds.size(), 2u);
}

TEST_F(PipelineTest, WaitingRepliesLeaveSnapshotAndDetection) {
  script(detection(Json::array({dart_entry(1, 1, 1, "S1")})));
  ASSERT_TRUE(poll_once().has_value());
  const Json before = state->status_snapshot;
  // Both waiting statuses leave the snapshot unchanged, even though their result has a different
  // status.
  for (const char* waiting : {"WAIT_INTERVAL", "WAIT_NEW_FRAMES"}) {
    script(Json{{"status", waiting}, {"result", {{"status", "X"}}}});
    ASSERT_TRUE(poll_once().has_value());
    EXPECT_TRUE(json_equal(state->status_snapshot, before)) << waiting;
  }
  // Any other status replaces the snapshot but keeps the last detection.
  script(Json{{"status", "STARTING"}});
  ASSERT_TRUE(poll_once().has_value());
  EXPECT_EQ(state->status_snapshot["status"], "STARTING");
  EXPECT_EQ(state->status_snapshot["last_detection"]["entries"][0]["field"]["selected_field"], "S1");
}

TEST_F(PipelineTest, FinishedRemovalStoresOneBoardEmpty) {
  // An EMPTY_RESET result with no entries and round 3, answered on two polls.
  const Json reset = detection(Json::array(), "EMPTY_RESET", Json{{"round", 3}});
  script(reset, 2);
  ASSERT_TRUE(poll_once().has_value());
  ASSERT_TRUE(poll_once().has_value());  // the same reply again stores nothing
  const auto rows = read_rows(state->journal_path);
  EXPECT_EQ(rows.kinds, std::vector<std::string>{"board.empty"});
  const auto events = local_events();
  ASSERT_EQ(events.size(), 1u);
  // The removal's id is "takeout:session:round", and its payload carries only the round.
  EXPECT_EQ(events[0]["dart_id"], "takeout:run-1:3");
  EXPECT_EQ(events[0]["revision"], 2);
  EXPECT_EQ(to_compact(events[0]["payload"]), R"({"round":3})");
}

TEST_F(PipelineTest, TakeoutOnTheSimulatedBoardEndsWithBoardEmpty) {
  ASSERT_TRUE(state->runtime.call(Json{{"command", "start"}, {"config", Json::object()}}).has_value());
  sim.control(Json{{"throw", {{"field", "S1"}, {"x", 0.0}, {"y", 0.0}}}});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(poll_once().has_value());
  sim.control(Json{{"takeout", true}});
  // Five polls let the simulated removal finish. The journal then holds exactly one dart.observed
  // followed by one board.empty.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(poll_once().has_value());
  EXPECT_EQ(read_rows(state->journal_path).kinds, (std::vector<std::string>{"dart.observed", "board.empty"}));
}

TEST_F(PipelineTest, CloudGameBranch) {
  auto cloud = testing::signed_in_cloud();
  // The fake cloud's game decides which darts get a cloud event.
  cloud->game = testing::game_context("4711", "board-1", "g-1", "t-1");
  state->cloud = cloud;

  // A dart whose field is not decided yet is not kept at all; it goes through once readable.
  script(detection(Json::array({dart_entry(1, 1, 1, nullptr)})), 2);
  ASSERT_TRUE(poll_once().has_value());
  ASSERT_TRUE(poll_once().has_value());
  EXPECT_TRUE(read_rows(state->journal_path).kinds.empty());
  EXPECT_FALSE(state->darts.turn_context.has_value());
  EXPECT_TRUE(state->darts.contexts.empty());
  script(detection(Json::array({dart_entry(1, 1, 1, "S20")})));
  ASSERT_TRUE(poll_once().has_value());
  // A dart in a game stores its local row and then the cloud throw. The cloud row stays pending
  // until it is acknowledged.
  EXPECT_EQ(read_rows(state->journal_path).kinds, (std::vector<std::string>{"dart.observed", "kv77.throw"}));
  EXPECT_EQ(read_rows(state->journal_path).receipts, (std::vector<std::string>{"local", "pending"}));

  // The correction goes to the same game even after the cloud's game changed.
  cloud->game = testing::game_context("4711", "board-1", "g-2", "t-9");
  script(detection(Json::array({dart_entry(1, 1, 1, "T20")})));
  ASSERT_TRUE(poll_once().has_value());
  auto kinds = read_rows(state->journal_path).kinds;
  EXPECT_EQ(kinds.back(), "kv77.throw.correction");

  // A removal by hand starts once; its end stores the local and the cloud event and ends the turn.
  script(Json{{"status", "WAIT_NEW_FRAMES"}, {"hand_confirmed", true}}, 2);
  ASSERT_TRUE(poll_once().has_value());
  ASSERT_TRUE(poll_once().has_value());
  // Two replies confirming a hand start the cloud takeout only once.
  EXPECT_EQ(cloud->takeouts_started, 1);
  script(detection(Json::array(), "EMPTY_RESET"));
  ASSERT_TRUE(poll_once().has_value());
  kinds = read_rows(state->journal_path).kinds;
  // After the removal ends, the turn's context and the held takeout id are both cleared.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
            (std::vector<std::string>{"kv77.takeout", "board.empty", "kv77.takeout"}));
  EXPECT_FALSE(state->darts.turn_context.has_value());
  EXPECT_FALSE(state->darts.held_takeout_id.has_value());
  // The local board.empty event uses the id of the started takeout rather than the round form.
  EXPECT_EQ(local_events().back()["dart_id"], "takeout:started-1");
}

TEST_F(PipelineTest, RemovalFinishedAgainInTheSameRoundKeepsTheStoredCloudEvent) {
  auto cloud = testing::signed_in_cloud();
  cloud->game = testing::game_context("4711", "board-1", "g-1", "t-1");
  state->cloud = cloud;
  // The same reset reply, round 1, is used for both removals.
  const Json reset = detection(Json::array(), "EMPTY_RESET", Json{{"round", 1}});

  script(detection(Json::array({dart_entry(1, 1, 1, "S20")})));
  ASSERT_TRUE(poll_once().has_value());
  script(reset);
  ASSERT_TRUE(poll_once().has_value());
  // finished_builds counts how often the fake cloud built a finished takeout.
  EXPECT_EQ(cloud->finished_builds, 1);

  // A new turn, then the same round's removal finished again: same round-form id, both events stored.
  script(detection(Json::array({dart_entry(2, 2, 1, "S5")})));
  ASSERT_TRUE(poll_once().has_value());
  ASSERT_TRUE(state->darts.turn_context.has_value());
  script(reset);
  const auto st = poll_once();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(cloud->finished_builds, 1);  // looked up, not built again
  // The second reset adds no journal row, because the cloud event with that id is already stored.
  EXPECT_EQ(read_rows(state->journal_path).kinds,
            (std::vector<std::string>{"dart.observed", "kv77.throw", "board.empty", "kv77.takeout", "dart.observed",
                                      "kv77.throw"}));
  // Nothing new was stored, so the turn goes on and no second LocalEvent is written.
  EXPECT_TRUE(state->darts.turn_context.has_value());
  const auto events = local_events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["kind"] == "board.empty"; }), 1);
}

TEST_F(PipelineTest, NoContextLatchAndLocalTest) {
  auto cloud = testing::signed_in_cloud();
  state->cloud = cloud;  // no game: the first dart sets the latch
  script(detection(Json::array({dart_entry(1, 1, 1, "S1")})));
  ASSERT_TRUE(poll_once().has_value());
  // A dart without a game sets the latch.
  EXPECT_TRUE(state->darts.no_context_latch);
  cloud->game = testing::game_context("4711", "b", "g", "t");  // a game arrives: the latch keeps it out
  script(detection(Json::array({dart_entry(1, 1, 1, "S1"), dart_entry(2, 1, 2, "S2")})));
  ASSERT_TRUE(poll_once().has_value());
  // Both darts stay local-only despite the new game. That includes the second dart, which is new.
  EXPECT_EQ(read_rows(state->journal_path).kinds, (std::vector<std::string>{"dart.observed", "dart.observed"}));
  // A finished removal clears the latch; the next dart joins the game.
  script(detection(Json::array(), "EMPTY_RESET", Json{{"round", 1}}));
  ASSERT_TRUE(poll_once().has_value());
  EXPECT_FALSE(state->darts.no_context_latch);
  script(detection(Json::array({dart_entry(3, 2, 1, "S3")})));
  ASSERT_TRUE(poll_once().has_value());
  EXPECT_EQ(read_rows(state->journal_path).kinds.back(), "kv77.throw");

  // With local test on, darts never get a context and the latch stays clear.
  state->darts.clear();
  state->local_test = true;
  script(detection(Json::array({dart_entry(9, 5, 1, "S9")})));
  ASSERT_TRUE(poll_once().has_value());
  EXPECT_EQ(read_rows(state->journal_path).kinds.back(), "dart.observed");
  EXPECT_FALSE(state->darts.no_context_latch);
}

TEST(DartKey, JsonTextOfRoundAndEvent) {
  EXPECT_EQ(dart_key("S", Json{{"round", 3}, {"event", 2}}), "S:3:2");
  // Round and event are written as JSON text, so the string "3" keeps its quotes and 1.0 stays
  // distinct from 1. Missing values give "null".
  EXPECT_EQ(dart_key("S", Json{{"round", "3"}, {"event", 2}}), "S:\"3\":2");
  EXPECT_EQ(dart_key("S", Json::object()), "S:null:null");
  EXPECT_EQ(dart_key("S", Json{{"round", 1.0}, {"event", 2}}), "S:1.0:2");
  // The field text: selected when a text, else nominal, else null.
  EXPECT_EQ(dart_signature(Json{{"field", {{"selected_field", 5}, {"nominal_field", "S5"}}}})["field"], "S5");
  // A field that is not an object gives a null field text.
  EXPECT_TRUE(dart_signature(Json{{"field", "S5"}})["field"].is_null());
}

}  // namespace
}  // namespace kv77

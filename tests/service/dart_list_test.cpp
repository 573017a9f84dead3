/*
 * Tests build_dart_list, which turns the entries of the last detection into the per-dart list that
 * status replies carry. Each dart's revision comes from the signature memory, and its status and
 * timing come from the journal's cloud event for that dart, looked up by the key
 * "session:round:event". The fixture stores throws through build_cloud_event and append_events, as
 * the pipeline does, and fills DartMemory under the same keys. The status depends on the owner
 * passed in and on the local-test flag, and a failing journal read fails the whole list. The last
 * test checks that the cloud_status command replies with the same list.
 */
#include <gtest/gtest.h>

#include "../journal/journal_test_util.hpp"

#include <sqlite3.h>

#include "cloud/cloud_events.hpp"
#include "journal/journal.hpp"
#include "service/dart_list.hpp"
#include "service/first_level_commands.hpp"
#include "service_fixture.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using testing::game_context;

// The nominal field defaults to null, so a test can pass a null selected field and check that the
// list falls back to the nominal one. The board position is always [1.0, 2.0], and the list
// reports it as board_xy_mm.
Json entry(int id, int round, int event, Json selected, Json nominal = nullptr) {
  return Json{{"id", id},
              {"round", round},
              {"event", event},
              {"field", {{"selected_field", std::move(selected)}, {"nominal_field", std::move(nominal)}}},
              {"board_xy_nominal_mm", Json::array({1.0, 2.0})}};
}

// A journal in a temporary folder, the dart memory and the last detection of one session "run-1".
struct DartListTest : ::testing::Test {
  ManualClock clock;
  test::TempJournal temp{clock};
  Journal* journal = &temp.journal();
  DartMemory mem;
  Json detection = nullptr;
  const GameContext game = game_context("acct-1", "KV77-b1", "g-1", "t-1");

  // The owner defaults to the account of `game`. Another account or a null owner makes a stored
  // dart read as unassigned, though its timing is still read from the journal.
  Result<Json> list(bool local_test = false, const Json& owner = "acct-1") {
    return build_dart_list(*journal, detection, "run-1", mem.signatures, mem.contexts, local_test, owner);
  }
  // Stores the dart's cloud event as the pipeline does and records its revision and game.
  Event store_throw(const std::string& key, std::int64_t revision, const GameContext& ctx) {
    Event local;
    local.dart_id = key;
    local.revision = revision;
    // Revision 1 is stored as a first throw and any later revision as a correction. The dart's key
    // also serves as the engine id in the payload.
    const Event ev = build_cloud_event(local, ctx, Json{{"engineId", key}},
                                       revision == 1 ? "kv77.throw" : "kv77.throw.correction", clock);
    EXPECT_TRUE(append_events(*journal, std::span<const Event>(&ev, 1)).value());
    // Records the revision and the game under the same key that the list builds from round and
    // event, so the list can find this dart's event.
    mem.signatures[key] = DartMemory::Signed{revision, Json::object()};
    mem.contexts[key] = ctx;
    return ev;
  }
};

TEST_F(DartListTest, NoDetectionOrNoEntriesGivesAnEmptyList) {
  // None of these detections has an entries array (null, no key, a text, an object), and each
  // gives an empty list rather than an error.
  for (const Json& d : {Json(nullptr), Json::object(), Json{{"entries", "x"}}, Json{{"entries", Json::object()}}}) {
    detection = d;
    auto darts = list();
    ASSERT_TRUE(darts.has_value());
    EXPECT_EQ(to_compact(*darts), "[]") << to_compact(d);
  }
}

TEST_F(DartListTest, FirstThreeEntriesWithObservationAndRevision) {
  detection = Json{{"entries", Json::array({entry(1, 1, 1, "S20", "S1"), entry(2, 1, 2, nullptr, "D5"),
                                            entry(3, 1, 3, "T19"), entry(4, 1, 4, "S4"), entry(5, 1, 5, "S5")})}};
  // The key is session, round and event of the second entry. Its signature sets revision 3, while
  // darts without a signature report revision 1.
  mem.signatures["run-1:1:2"] = DartMemory::Signed{3, Json::object()};
  mem.contexts["run-1:1:3"] = std::nullopt;  // decided: no game
  auto darts = list().value();
  // Five entries give only three darts, because the list takes just the first three.
  ASSERT_EQ(darts.size(), 3u);
  // Dart and round come from the entry's id and round, the nested field becomes one text, and
  // timing is null because no cloud event was stored.
  EXPECT_EQ(to_compact(darts[0]),
            R"({"dart":1,"event":1,"observation":{"board_xy_mm":[1.0,2.0],"event":1,"field":"S20","id":1,"round":1},)"
            R"("revision":1,"round":1,"status":"unassigned","timing":null})");
  EXPECT_EQ(darts[1]["observation"]["field"], "D5");  // selected null: nominal
  EXPECT_EQ(darts[1]["revision"], 3);
  EXPECT_EQ(darts[2]["dart"], 3);
  EXPECT_EQ(darts[2]["status"], "unassigned");

  // Missing values are copied as null, never an error.
  detection = Json{{"entries", Json::array({Json::object(), 7})}};
  // The number 7 is not an object, yet it still yields a dart, with every value null and revision
  // 1.
  darts = list().value();
  ASSERT_EQ(darts.size(), 2u);
  EXPECT_EQ(to_compact(darts[1]),
            R"({"dart":null,"event":null,"observation":{"board_xy_mm":null,"event":null,"field":null,"id":null,)"
            R"("round":null},"revision":1,"round":null,"status":"unassigned","timing":null})");
}

TEST_F(DartListTest, StatusAndTimingOfTheDartsCloudEvent) {
  detection = Json{{"entries", Json::array({entry(1, 1, 1, "S20"), entry(2, 1, 2, "T20"), entry(3, 1, 3, "S3")})}};
  store_throw("run-1:1:1", 1, game);
  // The corrected dart: its first throw acknowledged, the correction still pending.
  const Event first = store_throw("run-1:1:2", 1, game);
  // The first throw is acknowledged and revision 2 is then stored, so the list must follow the
  // newest revision from memory, not the older acknowledged event.
  ASSERT_TRUE(acknowledge_event(*journal, first, "applied").value());
  store_throw("run-1:1:2", 2, game);
  mem.contexts["run-1:1:3"] = game;  // a game, but its event was never stored
  // The events were stored at time zero, so 40 ms later waiting_ms is 40. Attempts is 0 because
  // nothing was sent.
  clock.advance(40ms);

  auto darts = list().value();
  EXPECT_EQ(darts[0]["status"], "pending");
  EXPECT_EQ(to_compact(darts[0]["timing"]), R"({"attempts":0,"cloud_ack_ms":null,"queue_ms":null,"waiting_ms":40})");
  EXPECT_EQ(darts[1]["revision"], 2);
  EXPECT_EQ(darts[1]["status"], "pending");  // the correction's, not the acknowledged first throw's
  EXPECT_EQ(darts[1]["timing"]["waiting_ms"], 40);
  EXPECT_EQ(darts[2]["status"], "unassigned");
  EXPECT_TRUE(darts[2]["timing"].is_null());

  // Another account signed in now, or none: unassigned, the timing still from the journal.
  for (const Json& owner : {Json("acct-2"), Json(nullptr)}) {
    darts = list(false, owner).value();
    EXPECT_EQ(darts[0]["status"], "unassigned") << owner;
    EXPECT_EQ(darts[0]["timing"]["waiting_ms"], 40) << owner;
  }
  // Local test: every dart "local", a captured game still shows its timing.
  darts = list(true).value();
  for (const Json& d : darts) EXPECT_EQ(d["status"], "local");
  EXPECT_EQ(darts[0]["timing"]["waiting_ms"], 40);

  // Here the next pending event for this account and board is dart 1's throw. Acknowledging it as
  // board_only makes that receipt the dart's status.
  const Event correction = next_pending_event(*journal, "acct-1", "KV77-b1").value().value();
  ASSERT_EQ(correction.dart_id, "run-1:1:1");
  ASSERT_TRUE(acknowledge_event(*journal, correction, "board_only").value());
  EXPECT_EQ(list().value()[0]["status"], "board_only");
}

TEST_F(DartListTest, JournalErrorEndsTheList) {
  detection = Json{{"entries", Json::array({entry(1, 1, 1, "S20")})}};
  store_throw("run-1:1:1", 1, game);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(temp.path().c_str(), &db), SQLITE_OK);
  // Dropping the table through a second connection of the test's own makes the list's timing read
  // fail.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE delivery_times", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(list().has_value());
  EXPECT_FALSE(list(true).has_value());  // the timing read fails in a local test too
}

// cloud_status builds the list from the state's session_text, last_detection and dart memory. The
// signature for "run-7:2:1" supplies revision 2, and with no stored event the dart is unassigned
// with null timing.
TEST(CloudStatusDarts, ReplyCarriesTheDartList) {
  testing::CapturedOutput out;
  ManualClock clock;
  auto state = testing::make_state(testing::fixture_library("good"), out.writer(), clock);
  ASSERT_TRUE(state);
  state->session_text = "run-7";
  state->last_detection = Json{{"entries", Json::array({entry(4, 2, 1, "D8")})}};
  state->darts.signatures["run-7:2:1"] = DartMemory::Signed{2, Json::object()};
  auto outcome = handle_first_level(*state, Json{{"id", 1}, {"command", "cloud_status"}}, "cloud_status");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // The command's reply is the first line written to the captured output.
  const Json reply = parse_json(out.lines().at(0)).value();
  EXPECT_EQ(to_compact(reply["result"]["darts"]),
            R"([{"dart":4,"event":1,"observation":{"board_xy_mm":[1.0,2.0],"event":1,"field":"D8","id":4,"round":2},)"
            R"("revision":2,"round":2,"status":"unassigned","timing":null}])");
}

}  // namespace
}  // namespace kv77

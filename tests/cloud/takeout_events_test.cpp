/*
 * Exercises the takeout event path against a real journal in a temporary folder. start_takeout and
 * finish_takeout take an optional game context and a caller-held takeout id. They store a started
 * event as revision 1 and a finished event as revision 2 in the outbox. The tests read these back
 * through outbox_stats, next_pending_event and event_receipt. The held id is the state shared
 * between calls: start fills it only when empty, and finish fills it when empty but leaves it set
 * afterwards. A repeated finish is recognised by looking up the stored event rather than by
 * rebuilding it, because a rebuilt payload would carry a new time stamp.
 */
#include <gtest/gtest.h>

#include "../journal/journal_test_util.hpp"

#include <stdlib.h>

#include <filesystem>

#include "cloud/cloud_events.hpp"
#include "cloud/takeout_events.hpp"
#include "journal/delivery_stats.hpp"
#include "journal/journal.hpp"
#include "journal/takeout.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;

// Context of an authenticated game; the owner is a parameter so tests can pass an empty one, which
// storing refuses, or a second account.
GameContext game(std::string owner = "acct-1") {
  GameContext c;
  c.owner = std::move(owner);
  c.board_id = "KV77-b1";
  c.game_session_id = "g-1";
  c.turn_id = "t-1";
  c.authenticated = true;
  return c;
}

// A real journal in a folder of its own.
struct TakeoutEventsTest : ::testing::Test {
  // Declared before temp because members are built in declaration order and the journal needs an
  // existing clock; journal must likewise follow temp.
  ManualClock clock;
  test::TempJournal temp{clock};
  Journal* journal = &temp.journal();
  // The takeout id the caller keeps between start and finish; start_takeout and finish_takeout
  // update it in place.
  std::optional<std::string> held;

  std::int64_t pending(const GameContext& ctx = game()) {
    return outbox_stats(*journal, ctx.owner, ctx.board_id).value()["pending"].get<std::int64_t>();
  }
  std::optional<std::string> receipt(const std::string& id, std::int64_t revision) {
    // Receipt state of one stored event, found by owner, board, quoted session, event id and
    // revision; nullopt means no such event was stored.
    return event_receipt(*journal, "acct-1", "KV77-b1", "\"g-1\"", id, revision, "kv77.takeout").value();
  }
};

TEST_F(TakeoutEventsTest, StartStoresOneStartedEventPerRemoval) {
  // Without a game context the call succeeds but stores nothing and makes no id.
  ASSERT_TRUE(start_takeout(*journal, std::nullopt, held, clock).has_value());
  EXPECT_FALSE(held.has_value());  // outside a game: nothing stored, nothing held
  EXPECT_EQ(pending(), 0);

  ASSERT_TRUE(start_takeout(*journal, game(), held, clock).has_value());
  ASSERT_TRUE(held.has_value());
  const std::string id = *held;
  EXPECT_EQ(id.rfind("takeout:", 0), 0u);
  // The id is the 8-character prefix "takeout:" followed by 36 characters, 44 in all.
  EXPECT_EQ(id.size(), 8u + 36u);
  clock.advance(10ms);
  ASSERT_TRUE(start_takeout(*journal, game(), held, clock).has_value());  // held: does nothing
  EXPECT_EQ(held, id);
  // Two start calls with a context still leave only one started event.
  EXPECT_EQ(pending(), 1);

  auto stored = next_pending_event(*journal, "acct-1", "KV77-b1").value();
  ASSERT_TRUE(stored.has_value());
  // The session is the game session id in JSON-quoted form, not the raw g-1.
  EXPECT_EQ(stored->session, "\"g-1\"");
  EXPECT_EQ(stored->dart_id, id);
  EXPECT_EQ(stored->revision, 1);
  EXPECT_EQ(stored->kind, "kv77.takeout");
  EXPECT_TRUE(json_equal(stored->payload["data"], takeout_payload(id, false)));
  EXPECT_EQ(stored->payload["kind"], "kv77.takeout");
  EXPECT_EQ(stored->payload["turnId"], "t-1");
}

TEST_F(TakeoutEventsTest, FailedStartHoldsNothing) {
  ASSERT_FALSE(start_takeout(*journal, game(""), held, clock).has_value());  // an empty owner is refused
  // Unlike a failed finish, a failed start leaves held empty.
  EXPECT_FALSE(held.has_value());
}

TEST_F(TakeoutEventsTest, FinishStoresTheFinishedEventOnce) {
  ASSERT_TRUE(start_takeout(*journal, game(), held, clock).has_value());
  const std::string id = *held;
  // Finish reuses the held id and stores revision 2 under the same event id.
  ASSERT_TRUE(finish_takeout(*journal, game(), held, clock).has_value());
  EXPECT_EQ(held, id);  // the caller drops it
  EXPECT_EQ(receipt(id, 2), "pending");

  // A second finish a little later would build a different time stamp: it is looked up, not rebuilt.
  clock.advance(50ms);
  const auto finish_again = finish_takeout(*journal, game(), held, clock);
  ASSERT_TRUE(finish_again.has_value()) << finish_again.error().message;
  // Still two events, the started one and a single finished one.
  EXPECT_EQ(pending(), 2);

  // Any receipt counts as stored.
  auto finished = next_pending_event(*journal, "acct-1", "KV77-b1").value();  // the started one is older
  ASSERT_TRUE(finished.has_value());
  // Acknowledging the started event lets the next lookup reach the finished one.
  ASSERT_TRUE(acknowledge_event(*journal, *finished, "applied").value());
  finished = next_pending_event(*journal, "acct-1", "KV77-b1").value();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->revision, 2);
  ASSERT_TRUE(acknowledge_event(*journal, *finished, "rejected").value());
  clock.advance(50ms);
  // Even with a rejected receipt the finished event counts as stored, so this finish adds nothing
  // and the receipt stays rejected.
  ASSERT_TRUE(finish_takeout(*journal, game(), held, clock).has_value());
  EXPECT_EQ(receipt(id, 2), "rejected");

  // Started and finished data share the takeout id; the engine ids differ in the last word only.
  const Json& data = finished->payload["data"];
  EXPECT_TRUE(json_equal(data, takeout_payload(id, true)));
  EXPECT_EQ(data["engineId"], id + ":finished");
  EXPECT_EQ(data["status"], "Throw");
}

TEST_F(TakeoutEventsTest, FinishWithoutHeldIdMakesOneAndKeepsItEvenWhenStoringFails) {
  // Outside a game nothing is created, not even an id.
  ASSERT_TRUE(finish_takeout(*journal, std::nullopt, held, clock).has_value());
  EXPECT_FALSE(held.has_value());  // outside a game: nothing at all

  ASSERT_TRUE(finish_takeout(*journal, game(), held, clock).has_value());
  ASSERT_TRUE(held.has_value());
  // A finish with no held id makes one and stores only revision 2.
  EXPECT_EQ(receipt(*held, 2), "pending");
  EXPECT_EQ(receipt(*held, 1), std::nullopt);  // no started event

  held.reset();
  // With held cleared, a fresh id is made before storing is tried; the empty owner then fails with
  // INVALID_EVENT_IDENTITY, yet the new id stays held.
  const auto failed = finish_takeout(*journal, game(""), held, clock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "INVALID_EVENT_IDENTITY");
  EXPECT_TRUE(held.has_value());
}

TEST_F(TakeoutEventsTest, FinishedEventOfALocalRemoval) {
  // A removal event with a local owner, board and session, and a kind and payload unlike a
  // takeout's.
  Event removal{"UNASSIGNED_LOCAL", "local-preview", "run-1", "takeout:run-1:3", 2, "board.empty", Json{{"round", 3}}};
  // The owner, board and session come from the game context, while the removal's dart id and
  // revision are kept and the kind and payload data are replaced.
  const Event finished = build_takeout_finished_event(removal, game(), clock);
  EXPECT_EQ(finished.owner, "acct-1");
  EXPECT_EQ(finished.board, "KV77-b1");
  EXPECT_EQ(finished.session, "\"g-1\"");
  EXPECT_EQ(finished.dart_id, "takeout:run-1:3");
  EXPECT_EQ(finished.revision, 2);
  EXPECT_EQ(finished.kind, "kv77.takeout");
  EXPECT_TRUE(json_equal(finished.payload["data"], takeout_payload("takeout:run-1:3", true)));

  // The lookup the pipeline makes before building it finds exactly this event once stored.
  EXPECT_FALSE(takeout_finished_stored(*journal, game(), "takeout:run-1:3").value());
  ASSERT_TRUE(append_events(*journal, std::span<const Event>(&finished, 1)).value());
  EXPECT_TRUE(takeout_finished_stored(*journal, game(), "takeout:run-1:3").value());
  // The lookup is scoped to the owner, so the same id under another account is not found.
  EXPECT_FALSE(takeout_finished_stored(*journal, game("acct-2"), "takeout:run-1:3").value());
}

}  // namespace
}  // namespace kv77

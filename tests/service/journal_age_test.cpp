// A journal that has served a board for a long time answers exactly as a new one: the same
// games played on a fresh file and on a file with 100,000 finished rows of history (of the same
// account and board, stored in one transaction) give the same appends, pending events,
// statistics and dart list.
#include <gtest/gtest.h>

#include "../journal/journal_test_util.hpp"

#include "cloud/cloud_events.hpp"
#include "journal/delivery_stats.hpp"
#include "journal/journal.hpp"
#include "service/dart_list.hpp"
#include "service_fixture.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;

constexpr int kHistoryRows = 100'000;

// Finished rows as a year of play leaves them, all older than anything the games below store:
// per dart a local event and an acknowledged throw, with corrections, removals and refused,
// duplicate and board-only receipts, of this account and board and of another account, each
// with its delivery times (acknowledged after 9,000 ms, so a history delay in the statistics
// would show).
void add_history(const std::filesystem::path& path) {
  test::RawDb raw(path);
  raw.exec("BEGIN IMMEDIATE");
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(kHistoryRows - 1) +
      ") INSERT INTO events SELECT "
      "CASE WHEN i%2=0 THEN 'UNASSIGNED_LOCAL' WHEN i%10=9 THEN 'acct-2' ELSE 'acct-1' END,"
      "CASE WHEN i%2=0 THEN 'local-preview' WHEN i%10=9 THEN 'KV77-b2' ELSE 'KV77-b1' END,"
      "'\"old-'||(i/600)||'\"', 'old:'||(i/2), 1,"
      "CASE WHEN i%2=0 THEN 'dart.observed' WHEN i%14=1 THEN 'kv77.throw.correction' WHEN i%14=3 THEN "
      "'kv77.takeout' ELSE 'kv77.throw' END,"
      "'{\"old\":'||i||'}',"
      "CASE WHEN i%2=0 THEN 'local' WHEN i%22=5 THEN 'rejected' WHEN i%26=7 THEN 'duplicate' WHEN i%30=11 THEN "
      "'board_only' ELSE 'applied' END FROM n");
  raw.exec("INSERT INTO delivery_times(event_id,queued_ms,first_send_ms,last_send_ms,ack_ms,attempts) "
           "SELECT rowid, 1600000000000+rowid, 1600000000000+rowid, 1600000000000+rowid, "
           "CASE WHEN owner='UNASSIGNED_LOCAL' THEN NULL ELSE 1600000009000+rowid END, 1 FROM events "
           "WHERE rowid NOT IN (SELECT event_id FROM delivery_times)");
  raw.exec("COMMIT");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM events WHERE dart_id LIKE 'old:%'"), kHistoryRows);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM events WHERE receipt IS NULL"), 0);
}

Json entry(int round, int event) {
  return Json{{"id", round * 10 + event},
              {"round", round},
              {"event", event},
              {"field", {{"selected_field", "S20"}}}};
}

// Plays the same games on `journal` and writes down every answer: 130 darts (local and cloud
// event in one append, as the pipeline stores them), a correction and a removal, sends and
// acknowledgements with varied delays (some refused or duplicate, the last ones left pending),
// the next pending event after each step, the statistics, and the dart list of the last throw.
Json play(Journal& journal, ManualClock& clock) {
  const GameContext game = testing::game_context("acct-1", "KV77-b1", "g-1", "t-1");
  DartMemory mem;
  Json log = Json::array();
  auto note = [&](const char* what, Json value) { log.push_back(Json{{what, std::move(value)}}); };
  auto next = [&] {
    auto e = next_pending_event(journal, "acct-1", "KV77-b1");
    if (!e) return Json(e.error().message);
    return *e ? event_to_json(**e) : Json(nullptr);
  };

  std::vector<Event> stored;
  for (int i = 0; i < 130; ++i) {
    const std::string key = "run-1:" + std::to_string(i / 3 + 1) + ":" + std::to_string(i % 3 + 1);
    Event local{std::string(kLocalOwner), std::string(kLocalBoard), "run-1", key, 1, "dart.observed",
                Json{{"field", "S20"}, {"i", i}}};
    const Event cloud = build_cloud_event(local, game, Json{{"engineId", key}, {"i", i}}, "kv77.throw", clock);
    auto r = append_events(journal, std::vector<Event>{local, cloud});
    note("append", r ? Json(*r) : Json(r.error().message));
    stored.push_back(cloud);
    mem.signatures[key] = DartMemory::Signed{1, Json::object()};
    mem.contexts[key] = game;
    clock.advance(std::chrono::milliseconds(7 + i % 5));
  }
  // The same dart again stores nothing; a correction and a removal follow.
  auto again = append_events(journal, std::vector<Event>{stored[0]});
  note("append again", again ? Json(*again) : Json(again.error().message));
  Event corrected = stored[128];
  corrected.revision = 2;
  stored.push_back(build_cloud_event(corrected, game, Json{{"engineId", "fixed"}}, "kv77.throw.correction", clock));
  mem.signatures[corrected.dart_id] = DartMemory::Signed{2, Json::object()};
  Event removal = corrected;
  removal.dart_id = "takeout:run-1:44";
  removal.revision = 1;
  stored.push_back(build_cloud_event(removal, game, Json{{"event", "started"}}, "kv77.takeout", clock));
  for (std::size_t k = stored.size() - 2; k < stored.size(); ++k) {
    auto r = append_events(journal, std::span<const Event>(&stored[k], 1));
    note("append", r ? Json(*r) : Json(r.error().message));
  }
  note("next", next());

  // Delivery in order: the first 120 are sent and acknowledged, the next five only sent, the rest
  // not at all.
  for (std::size_t k = 0; k < stored.size(); ++k) {
    if (k < 125) note("send", record_send_attempt(journal, stored[k]).has_value());
    clock.advance(std::chrono::milliseconds(20 + (k * 37) % 400));
    if (k >= 120) continue;
    const char* receipt = k % 17 == 3 ? "rejected" : k % 11 == 4 ? "duplicate" : "applied";
    auto acked = acknowledge_event(journal, stored[k], receipt);
    note("ack", acked ? Json(*acked) : Json(acked.error().message));
    if (k % 40 == 0) note("next", next());
  }
  auto twice = acknowledge_event(journal, stored[0], "applied");
  note("ack again", twice ? Json(*twice) : Json(twice.error().message));
  note("next", next());
  clock.advance(1500ms);

  auto stats = outbox_stats(journal, "acct-1", "KV77-b1");
  note("outbox_stats", stats ? *stats : Json(stats.error().message));
  // Darts 117 (acknowledged), 123 (sent, pending) and 128 (corrected, the correction unsent).
  const Json detection{{"entries", Json::array({entry(40, 1), entry(42, 1), entry(43, 3)})}};
  auto darts = build_dart_list(journal, detection, "run-1", mem.signatures, mem.contexts, false, "acct-1");
  note("darts", darts ? *darts : Json(darts.error().message));
  return log;
}

TEST(JournalAge, AFileWithAHistoryAnswersAsAFreshOne) {
  ManualClock fresh_clock;
  test::TempJournal fresh(fresh_clock);
  const Json on_fresh = play(fresh.journal(), fresh_clock);

  ManualClock aged_clock;
  test::TempJournal aged(aged_clock);
  add_history(aged.path());
  const Json on_aged = play(aged.journal(), aged_clock);

  EXPECT_EQ(on_aged, on_fresh);

  // What the games showed, so the comparison is about something.
  const Json& stats = on_fresh[on_fresh.size() - 2]["outbox_stats"];
  EXPECT_EQ(stats["pending"], 12);  // 10 throws, the correction and the removal
  EXPECT_EQ(stats["samples"], 100);
  EXPECT_GT(stats["ack_p95_ms"].get<std::int64_t>(), stats["ack_p50_ms"].get<std::int64_t>());
  EXPECT_EQ(stats["oldest_pending_ms"].is_number(), true);
  const Json& darts = on_fresh.back()["darts"];
  ASSERT_EQ(darts.size(), 3u);
  EXPECT_EQ(darts[0]["status"], "applied");
  EXPECT_TRUE(darts[0]["timing"]["cloud_ack_ms"].is_number());
  EXPECT_EQ(darts[1]["status"], "pending");
  EXPECT_EQ(darts[1]["timing"]["attempts"], 1);
  EXPECT_EQ(darts[2]["revision"], 2);
  EXPECT_EQ(darts[2]["status"], "pending");
  EXPECT_EQ(darts[2]["timing"]["attempts"], 0);
  int appended = 0;
  for (const Json& step : on_fresh)
    if (step.contains("append") && step["append"] == true) ++appended;
  EXPECT_EQ(appended, 132);
  EXPECT_EQ(on_fresh[130]["append again"], false);
}

}  // namespace
}  // namespace kv77

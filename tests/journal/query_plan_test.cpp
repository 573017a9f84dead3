// The query plans of every statement the journal runs per dart, per delivery or per status
// request: each must be an index search, so its cost does not grow with the file's history.
// The statements are taken from the journal's own statement cache after each operation, so the
// test sees exactly the SQL the code runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "journal/connection.hpp"
#include "journal/delivery_stats.hpp"
#include "journal/journal.hpp"
#include "journal_test_util.hpp"

namespace kv77 {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

constexpr const char* kByKey =
    "SEARCH events USING INDEX sqlite_autoindex_events_1 (owner=? AND board=? AND session=? AND dart_id=? AND "
    "revision=? AND kind=?)";
constexpr const char* kByKeyCovering =
    "SEARCH events USING COVERING INDEX sqlite_autoindex_events_1 (owner=? AND board=? AND session=? AND dart_id=? "
    "AND revision=? AND kind=?)";
constexpr const char* kTimesByRowid = "SEARCH delivery_times USING INTEGER PRIMARY KEY (rowid=?)";

// EXPLAIN QUERY PLAN of `sql` on `db`: one "detail" text per plan row, in order.
std::vector<std::string> plan_rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(db, explain.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
  return rows;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : " | ") + r;
  return out;
}

// The statements a journal connection prepared since the last call, as their joined plan rows;
// statements without a plan (inserts, BEGIN, COMMIT) are left out. Every plan seen must be made
// of index searches only: no scan of a table or index, no sort or grouping in a temporary tree.
class NewStatements {
 public:
  std::vector<std::string> plans(Journal& journal) {
    auto& c = journal.connection();
    std::vector<std::string> out;
    for (const auto& [key, stmt] : c.statements) {
      if (!seen_.insert(stmt).second) continue;
      const std::string sql = sqlite3_sql(stmt);
      const auto rows = plan_rows(c.db, sql);
      for (const auto& row : rows) {
        const bool search = row.starts_with("SEARCH ");
        const bool subquery = row.find("SUBQUERY") != std::string::npos;
        EXPECT_TRUE(search || subquery) << row << "\n  in " << sql;
        EXPECT_EQ(row.find("TEMP B-TREE"), std::string::npos) << row << "\n  in " << sql;
      }
      if (!rows.empty()) out.push_back(joined(rows));
    }
    return out;
  }
  std::size_t count() const { return seen_.size(); }

 private:
  std::set<sqlite3_stmt*> seen_;
};

// Runs each operation of the dart pipeline, the delivery and "cloud_status" (the dart list reads
// event_receipt and event_delivery_timing) once and holds the plans of the statements it prepared.
void expect_index_searches(Journal& j) {
  NewStatements fresh;
  const Event throw1 = test::cloud_event("d1");

  ASSERT_TRUE(append_events(j, std::vector<Event>{test::local_event("d1"), throw1}).value());
  EXPECT_THAT(fresh.plans(j),
              UnorderedElementsAre(kByKey, "SEARCH events USING COVERING INDEX events_outbox (receipt=?)"));

  ASSERT_TRUE(next_pending_event(j, "acct-1", "board-1").value().has_value());
  EXPECT_THAT(fresh.plans(j), ElementsAre("SEARCH events USING INDEX events_pending (owner=? AND board=? AND receipt=?)"));

  ASSERT_TRUE(record_send_attempt(j, throw1).has_value());
  EXPECT_THAT(fresh.plans(j), ElementsAre(std::string(kTimesByRowid) + " | SCALAR SUBQUERY 1 | " + kByKey));

  ASSERT_TRUE(acknowledge_event(j, throw1, "applied").value());
  EXPECT_THAT(fresh.plans(j), UnorderedElementsAre(kByKey, kByKey,
                                                   std::string(kTimesByRowid) + " | SCALAR SUBQUERY 1 | " + kByKeyCovering));

  ASSERT_EQ(event_receipt(j, "acct-1", "board-1", throw1.session, "d1", 1, "kv77.throw").value(), "applied");
  EXPECT_THAT(fresh.plans(j), ElementsAre(kByKey));

  ASSERT_FALSE(event_delivery_timing(j, "acct-1", "board-1", throw1.session, "d1", 1, "kv77.throw").value().is_null());
  EXPECT_THAT(fresh.plans(j),
              ElementsAre("SEARCH e USING COVERING INDEX sqlite_autoindex_events_1 (owner=? AND board=? AND session=? "
                          "AND dart_id=? AND revision=? AND kind=?) | SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"));

  ASSERT_EQ(outbox_stats(j, "acct-1", "board-1").value()["samples"], 1);
  EXPECT_THAT(fresh.plans(j),
              UnorderedElementsAre("SEARCH e USING INDEX events_pending (owner=? AND board=? AND receipt=?) | "
                                   "SEARCH t USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN",
                                   "SEARCH e USING INDEX events_acknowledged (owner=? AND board=?) | "
                                   "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"));

  // Every statement the connection holds was looked at above.
  EXPECT_EQ(fresh.count(), j.connection().statements.size());
  EXPECT_THAT(fresh.plans(j), IsEmpty());
}

TEST(JournalQueryPlans, EveryStatementPerDartDeliveryOrStatusIsAnIndexSearch) {
  ManualClock clock;
  test::TempJournal temp(clock);
  expect_index_searches(temp.journal());
}

TEST(JournalQueryPlans, AnOlderFileGainsTheIndexesAtItsNextOpenAndKeepsItsSchema) {
  ManualClock clock;
  test::TempDir dir;
  const auto path = dir.path() / "journal.sqlite";
  ASSERT_TRUE(open_journal(path, clock).has_value());
  test::RawDb raw(path);
  const auto schema = [&] {
    return raw.text("SELECT group_concat(name||': '||sql, char(10)) FROM (SELECT name,sql FROM sqlite_master "
                    "WHERE name NOT IN ('events_outbox','events_acknowledged') ORDER BY name)");
  };
  const auto before = schema();
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='events_outbox'"),
            "CREATE INDEX events_outbox ON events(receipt,owner) WHERE receipt IS NULL");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='events_acknowledged'"),
            "CREATE INDEX events_acknowledged ON events(owner,board) WHERE receipt IN ('applied','duplicate')");

  // The file as a version without the extra indexes leaves it, with rows it wrote: pending,
  // acknowledged and local ones, one local row still unmarked.
  raw.exec("DROP INDEX events_outbox; DROP INDEX events_acknowledged");
  raw.exec("INSERT INTO events VALUES('acct-9','board-9','s','a',1,'kv77.throw','{}','applied');"
           "INSERT INTO events VALUES('acct-9','board-9','s','b',1,'kv77.throw','{}',NULL);"
           "INSERT INTO events VALUES('UNASSIGNED_LOCAL','local-preview','s','c',1,'dart.observed','{}',NULL);"
           "INSERT INTO delivery_times(event_id,queued_ms,ack_ms) SELECT rowid,1000,1250 FROM events");
  ASSERT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name IN ('events_outbox','events_acknowledged')"), 0);

  {
    auto j = open_journal(path, clock);
    ASSERT_TRUE(j.has_value()) << j.error().message;
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name IN ('events_outbox','events_acknowledged')"), 2);
    EXPECT_EQ(schema(), before);  // the tables and events_pending exactly as they were
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(event_receipt(*j, "UNASSIGNED_LOCAL", "local-preview", "s", "c", 1, "dart.observed").value(), "local");
    const Json stats = outbox_stats(*j, "acct-9", "board-9").value();
    EXPECT_EQ(stats["pending"], 1);
    EXPECT_EQ(stats["samples"], 1);
    EXPECT_EQ(stats["ack_p50_ms"], 250);
  }

  // A version without the indexes writes to a file that has them: SQLite keeps them in step.
  raw.exec("UPDATE events SET receipt='duplicate' WHERE dart_id='b';"
           "INSERT INTO events VALUES('acct-9','board-9','s','e',1,'kv77.throw','{}',NULL)");
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  {
    auto j = open_journal(path, clock);
    ASSERT_TRUE(j.has_value()) << j.error().message;
    const Json stats = outbox_stats(*j, "acct-9", "board-9").value();
    EXPECT_EQ(stats["pending"], 1);
    EXPECT_EQ(stats["samples"], 2);
  }
  auto j = open_journal(path, clock);
  ASSERT_TRUE(j.has_value()) << j.error().message;
  expect_index_searches(*j);
}

}  // namespace
}  // namespace kv77

/*
 * Tests the SQLite store that records each board command under its owner and id, so a command
 * starts only once and its result can be replayed. The fixture opens the store on a journal that
 * already holds a WAL-mode events table. query reads and changes the same file over its own
 * connection, so tests can check exact rows and schema, corrupt stored results and ask the planner
 * which index a statement uses. begin_board_command comes before finish_board_command for an id,
 * and recent_board_commands lists one owner's newest commands.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "remote_control/command_store.hpp"

namespace kv77 {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

// Builds a command for owner 4711 that expires a minute after kNow; the brace order is owner,
// request id, action, expiry, confirmation.
BoardCommand cmd(std::string id, std::string action = "start", bool confirmed = false, std::string owner = "4711") {
  return BoardCommand{std::move(owner), std::move(id), std::move(action), std::uint64_t(kNow + 60'000), confirmed};
}

// Runs SQL on its own connection to the file, as another program (or an older version) would.
std::vector<std::vector<std::string>> query(const std::filesystem::path& file, const std::string& sql) {
  // Errors from open are not checked. A failed prepare becomes a single row starting with "error:
  // ", so a bad statement shows up in a comparison instead of passing silently.
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // SQL NULL comes back as a null pointer and is shown as "<null>", which is how unfinished
        // results appear in expected rows.
        row.push_back(t == nullptr ? "<null>" : t);
      }
      rows.push_back(std::move(row));
    }
  } else {
    rows.push_back({std::string("error: ") + sqlite3_errmsg(db)});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

struct CommandStoreTest : ::testing::Test {
  std::filesystem::path folder, file;
  std::optional<BoardCommandStore> store;

  void SetUp() override {
    // mkdtemp rewrites the trailing X characters in place, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/kv77-store-XXXXXX";
    folder = ::mkdtemp(tmpl);
    file = folder / "journal.sqlite";
    // A journal with an event already in it: the store must leave it alone.
    query(file, "PRAGMA journal_mode=WAL");
    query(file, "CREATE TABLE events(owner TEXT,body TEXT)");
    query(file, "INSERT INTO events VALUES('4711','{\"dart\":1}')");
    auto s = open_board_command_store(file);
    ASSERT_TRUE(s) << s.error().message;
    store.emplace(std::move(*s));
  }
  void TearDown() override {
    // The store is closed before its folder is removed.
    store.reset();
    std::filesystem::remove_all(folder);
  }
};

TEST_F(CommandStoreTest, CreatesTheExactTableAndKeepsTheJournalsEvents) {
  const auto sql = query(file, "SELECT sql FROM sqlite_master WHERE name='board_commands'");
  ASSERT_EQ(sql.size(), 1u);
  // The stored CREATE text is compared character for character: owner and id together form the
  // primary key, and result may be NULL.
  EXPECT_EQ(sql[0][0],
            "CREATE TABLE board_commands(owner TEXT NOT NULL,id TEXT NOT NULL,action TEXT NOT NULL,"
            "empty_confirmed INTEGER NOT NULL,result TEXT,PRIMARY KEY(owner,id))");
  ASSERT_TRUE(begin_board_command(*store, cmd("a"), kNow));
  ASSERT_TRUE(finish_board_command(*store, cmd("a"), board_command_result_json("a", "start", "completed", "ok")));
  EXPECT_EQ(query(file, "SELECT owner,body FROM events"), (std::vector<std::vector<std::string>>{{"4711", "{\"dart\":1}"}}));
  // Opening again (a restart) changes nothing.
  store.reset();
  // Reopening must neither recreate nor clear the table; the one row from before survives.
  auto again = open_board_command_store(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(query(file, "SELECT count(*) FROM board_commands"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(CommandStoreTest, BeginsOnceAndReplaysTheStoredResult) {
  auto first = begin_board_command(*store, cmd("r-1"), kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->fresh);
  // A fresh begin writes the row at once, with the flag stored as 0 and a NULL result until it
  // finishes.
  EXPECT_EQ(query(file, "SELECT owner,id,action,empty_confirmed,result FROM board_commands"),
            (std::vector<std::vector<std::string>>{{"4711", "r-1", "start", "0", "<null>"}}));

  // Unfinished (a killed run): the interrupted text, never a second start; the row stays unfinished.
  auto interrupted = begin_board_command(*store, cmd("r-1"), kNow);
  ASSERT_TRUE(interrupted);
  EXPECT_FALSE(interrupted->fresh);
  EXPECT_EQ(to_compact(interrupted->replay),
            R"({"action":"start","message":"Ausführung unterbrochen. Boardstatus prüfen und bei Bedarf neu auslösen.","requestId":"r-1","status":"failed","type":"board_command_result"})");
  EXPECT_EQ(query(file, "SELECT result FROM board_commands"), (std::vector<std::vector<std::string>>{{"<null>"}}));

  const Json done = board_command_result_json("r-1", "start", "completed", "Board gestartet und bereit.");
  ASSERT_TRUE(finish_board_command(*store, cmd("r-1"), done));
  // The finished result is stored as the compact JSON text of the answer.
  EXPECT_EQ(query(file, "SELECT result FROM board_commands")[0][0], to_compact(done));
  // A finished id replays its result unchanged, also long after it expired.
  auto replay = begin_board_command(*store, cmd("r-1"), kNow + 3'600'000);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->fresh);
  EXPECT_TRUE(json_equal(replay->replay, done));
  EXPECT_EQ(query(file, "SELECT count(*) FROM board_commands")[0][0], "1");
}

TEST_F(CommandStoreTest, ConflictsExpiryAndOwners) {
  // The first begin of id r takes action reset with the flag set.
  ASSERT_TRUE(begin_board_command(*store, cmd("r", "reset", true), kNow));
  // Reusing an id with another action, or below with another confirmation flag, is a conflict, not
  // a replay.
  EXPECT_EQ(begin_board_command(*store, cmd("r", "stop", true), kNow).error().message, "COMMAND_ID_CONFLICT");
  EXPECT_EQ(begin_board_command(*store, cmd("r", "reset", false), kNow).error().message, "COMMAND_ID_CONFLICT");
  // The same id under another account is another command.
  auto other = begin_board_command(*store, cmd("r", "stop", false, "9999"), kNow);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->fresh);

  BoardCommand c = cmd("e");
  c.expires_at = kNow;
  EXPECT_TRUE(begin_board_command(*store, c, kNow)->fresh);  // expiring now: not yet expired
  c.request_id = "e2";
  c.expires_at = kNow - 1;
  // One millisecond past expiry is refused without a row being written, so the next line can still
  // begin e2 fresh.
  EXPECT_EQ(begin_board_command(*store, c, kNow).error().message, "COMMAND_EXPIRED");
  EXPECT_TRUE(begin_board_command(*store, c, 0)->fresh);  // a clock before 1970 expires nothing
}

TEST_F(CommandStoreTest, BrokenStoredResultIsAnError) {
  ASSERT_TRUE(begin_board_command(*store, cmd("b"), kNow));
  // The result column is overwritten over the outside connection with text that is not JSON.
  query(file, "UPDATE board_commands SET result='{not json' WHERE id='b'");
  auto r = begin_board_command(*store, cmd("b"), kNow);
  ASSERT_FALSE(r);
  // Only a non-empty message is required here, not a particular text.
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(CommandStoreTest, RecentListShowsTheTwelveNewestOfTheOwner) {
  // Thirteen commands alternate stop for odd i and start for even i. c13 is finished, c12 gets a
  // result that is not JSON, and c11 gets JSON whose status is a number.
  for (int i = 1; i <= 13; ++i) {
    const auto c = cmd("c" + std::to_string(i), i % 2 ? "stop" : "start");
    ASSERT_TRUE(begin_board_command(*store, c, kNow));
    if (i == 13) {
      ASSERT_TRUE(finish_board_command(*store, c, board_command_result_json(c.request_id, "stop", "completed", "fertig")));
    }
    if (i == 12) query(file, "UPDATE board_commands SET result='[1' WHERE id='c12'");
    if (i == 11) query(file, "UPDATE board_commands SET result='{\"status\":3,\"message\":\"m\"}' WHERE id='c11'");
  }
  // A command of another owner must stay out of 4711's list.
  ASSERT_TRUE(begin_board_command(*store, cmd("x", "stop", false, "9999"), kNow));
  auto list = recent_board_commands(*store, "4711");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 12u);
  // The list is newest first, so c13 leads with its stored status and message.
  EXPECT_EQ(to_compact((*list)[0]), R"({"action":"stop","message":"fertig","status":"completed"})");
  // c12's unparsable result is listed as unfinished with an empty message instead of failing the
  // whole list.
  EXPECT_EQ(to_compact((*list)[1]), R"({"action":"start","message":"","status":"unfinished"})");
  // c11 keeps its message m, but its numeric status makes it count as unfinished.
  EXPECT_EQ(to_compact((*list)[2]), R"({"action":"stop","message":"m","status":"unfinished"})");
  // Twelve entries run from c13 down to c2, so the oldest, c1, is left out.
  EXPECT_EQ(to_compact((*list)[11]), R"({"action":"start","message":"","status":"unfinished"})");  // c2
  EXPECT_EQ(recent_board_commands(*store, "nobody")->size(), 0u);
  // Used again (the statement is kept), it gives the same.
  EXPECT_EQ(recent_board_commands(*store, "4711")->size(), 12u);
}

TEST_F(CommandStoreTest, StatementsSearchAnIndexInsteadOfTheHistory) {
  // A long history of one owner and many others.
  query(file,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
        "INSERT INTO board_commands SELECT CASE WHEN i%2 THEN '4711' ELSE 'o'||i END,'h'||i,'stop',0,NULL FROM n");
  auto plan = [&](const std::string& sql) {
    std::string text;
    // The last column of each plan row is the planner's detail text; the rows are joined with
    // newlines for searching.
    for (const auto& row : query(file, "EXPLAIN QUERY PLAN " + sql)) text += row.back() + "\n";
    return text;
  };
  const std::string lookup = plan("SELECT action,empty_confirmed,result FROM board_commands WHERE owner=?1 AND id=?2");
  // A lookup by owner and id must use the index SQLite builds for the primary key rather than scan
  // the history.
  EXPECT_NE(lookup.find("SEARCH board_commands USING INDEX sqlite_autoindex_board_commands_1 (owner=? AND id=?)"),
            std::string::npos)
      << lookup;
  const std::string finish = plan("UPDATE board_commands SET result=?3 WHERE owner=?1 AND id=?2");
  EXPECT_NE(finish.find("SEARCH board_commands USING INDEX sqlite_autoindex_board_commands_1 (owner=? AND id=?)"),
            std::string::npos)
      << finish;
  const std::string recent =
      plan("SELECT action,result FROM board_commands WHERE owner=?1 ORDER BY rowid DESC LIMIT 12");
  // The recent list must use the board_commands_owner_rowid index, which only the store can have
  // made here, and read the newest rows in order with no temporary sort, which would show as TEMP
  // B-TREE.
  EXPECT_NE(recent.find("SEARCH board_commands USING INDEX board_commands_owner_rowid (owner=?)"), std::string::npos)
      << recent;
  EXPECT_EQ(recent.find("TEMP B-TREE"), std::string::npos) << recent;
  // Even with 1,000 rows for 4711, the list stops at twelve.
  EXPECT_EQ(recent_board_commands(*store, "4711")->size(), 12u);
}

}  // namespace
}  // namespace kv77

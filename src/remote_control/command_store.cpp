/*
 * Keeps one SQLite row for each (owner, request id) that began, so that a remote command runs at
 * most once. begin_board_command looks the pair up: a missing row is inserted and the caller runs
 * the command, a row with a result is replayed, and a row without a result is answered as
 * interrupted. finish_board_command then writes the result into that row, so it follows a fresh
 * begin. The lookup and recent-list statements are prepared once and kept in the store; the insert
 * and update are prepared per call and finalized by OwnedStatement.
 */
#include "remote_control/command_store.hpp"

#include <memory>
#include <utility>

namespace kv77 {

namespace {

// A NULL result marks a command that began and has not finished; begin_board_command and
// recent_board_commands both read it that way.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS board_commands(owner TEXT NOT NULL,id TEXT NOT NULL,action TEXT NOT NULL,"
    "empty_confirmed INTEGER NOT NULL,result TEXT,PRIMARY KEY(owner,id));";
// The recent list walks this index backwards (its rows end in the rowid), so it reads 12 entries
// instead of every command the owner ever sent. The table itself stays exactly as above.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS board_commands_owner_rowid ON board_commands(owner);";

constexpr const char* kLookup = "SELECT action,empty_confirmed,result FROM board_commands WHERE owner=?1 AND id=?2";
constexpr const char* kInsert = "INSERT INTO board_commands(owner,id,action,empty_confirmed) VALUES(?1,?2,?3,?4)";
constexpr const char* kFinish = "UPDATE board_commands SET result=?3 WHERE owner=?1 AND id=?2";
constexpr const char* kRecent = "SELECT action,result FROM board_commands WHERE owner=?1 ORDER BY rowid DESC LIMIT 12";

// Takes the connection's message for its most recent failing call.
Error sqlite_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using OwnedStatement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// The caller owns the prepared statement and must finalize it. The length -1 reads sql up to its
// terminating NUL.
Result<sqlite3_stmt*> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return fail(sqlite_error(db));
  return stmt;
}

// A kept statement: prepared on first use, reset and unbound before each use.
Result<sqlite3_stmt*> kept(sqlite3* db, sqlite3_stmt*& slot, const char* sql) {
  if (slot == nullptr) {
    auto stmt = prepare(db, sql);
    if (!stmt) return stmt;
    slot = *stmt;
  }
  // Reset and unbinding clear any state from a previous use, including one that ended early on an
  // error.
  sqlite3_reset(slot);
  sqlite3_clear_bindings(slot);
  return slot;
}

// Resets a kept statement when the use ends, so it holds no read lock between uses.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() { sqlite3_reset(stmt); }
};

Status bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the to_compact string may
  // be passed. Because the length is given, the text needs no NUL.
  if (sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return fail(sqlite_error(db));
  }
  return {};
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  // Copies by byte count rather than up to a NUL; a NULL column reads as an empty string.
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

// Taking the pointers and nulling them in the source leaves the moved-from store with nothing for
// its destructor to close.
BoardCommandStore::BoardCommandStore(BoardCommandStore&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      lookup_(std::exchange(o.lookup_, nullptr)),
      recent_(std::exchange(o.recent_, nullptr)) {}

BoardCommandStore& BoardCommandStore::operator=(BoardCommandStore&& o) noexcept {
  if (this != &o) {
    // This store's own connection and statements are released before the other store's are taken.
    close();
    db_ = std::exchange(o.db_, nullptr);
    lookup_ = std::exchange(o.lookup_, nullptr);
    recent_ = std::exchange(o.recent_, nullptr);
  }
  return *this;
}

BoardCommandStore::~BoardCommandStore() { close(); }

void BoardCommandStore::close() {
  // The statements are finalized before the connection closes; finalizing a null pointer does
  // nothing.
  sqlite3_finalize(lookup_);
  sqlite3_finalize(recent_);
  lookup_ = recent_ = nullptr;
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<BoardCommandStore> open_board_command_store(const std::filesystem::path& journal) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(journal.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a connection even when it fails, so its message is read before
    // the connection is closed. A null connection means allocation failed.
    Error e(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return fail(e);
  }
  // Because the connection is wrapped before the setup statements run, any return below closes it
  // through the destructor.
  BoardCommandStore store(db);
  // Waits up to 3000 ms for a lock held by another connection on the journal before a call fails
  // as busy.
  sqlite3_busy_timeout(db, 3000);
  for (const char* sql : {kCreateTable, kCreateIndexes}) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      Error e(err != nullptr ? err : sqlite3_errmsg(db));
      sqlite3_free(err);
      return fail(e);
    }
  }
  return store;
}

Result<BoardCommandBegin> begin_board_command(BoardCommandStore& store, const BoardCommand& command,
                                              std::int64_t now_ms) {
  sqlite3* db = store.db_;
  auto lookup = kept(db, store.lookup_, kLookup);
  if (!lookup) return fail(lookup.error());
  ResetOnExit reset{*lookup};
  if (auto st = bind_text(db, *lookup, 1, command.owner); !st) return fail(st.error());
  if (auto st = bind_text(db, *lookup, 2, command.request_id); !st) return fail(st.error());
  const int rc = sqlite3_step(*lookup);

  if (rc == SQLITE_DONE) {
    // Releases the lookup's read before the insert writes.
    sqlite3_reset(*lookup);
    // A new command: it must not have expired (a clock before 1970 reads 0 and never expires it).
    if (now_ms > 0 && static_cast<std::uint64_t>(now_ms) > command.expires_at) return fail("COMMAND_EXPIRED");
    auto insert = prepare(db, kInsert);
    if (!insert) return fail(insert.error());
    OwnedStatement owned(*insert);
    if (auto st = bind_text(db, *insert, 1, command.owner); !st) return fail(st.error());
    if (auto st = bind_text(db, *insert, 2, command.request_id); !st) return fail(st.error());
    if (auto st = bind_text(db, *insert, 3, command.action); !st) return fail(st.error());
    if (sqlite3_bind_int(*insert, 4, command.empty_confirmed ? 1 : 0) != SQLITE_OK) return fail(sqlite_error(db));
    if (sqlite3_step(*insert) != SQLITE_DONE) return fail(sqlite_error(db));
    return BoardCommandBegin{true, nullptr};
  }
  if (rc != SQLITE_ROW) return fail(sqlite_error(db));

  const std::string action = column_text(*lookup, 0);
  const bool confirmed = sqlite3_column_int64(*lookup, 1) != 0;
  const bool unfinished = sqlite3_column_type(*lookup, 2) == SQLITE_NULL;
  const std::string result = column_text(*lookup, 2);
  // A reused id with another action or another confirmation is refused rather than replayed.
  if (action != command.action || confirmed != command.empty_confirmed) return fail("COMMAND_ID_CONFLICT");
  if (unfinished) {
    // Began once and never ended (the service stopped while it ran): never run it again.
    return BoardCommandBegin{
        false, board_command_result_json(command.request_id, command.action, "failed", kInterruptedText)};
  }
  // A stored result that no longer parses fails the begin instead of being replayed.
  auto parsed = parse_json(result);
  if (!parsed) return fail(parsed.error());
  return BoardCommandBegin{false, std::move(*parsed)};
}

Status finish_board_command(BoardCommandStore& store, const BoardCommand& command, const Json& result) {
  sqlite3* db = store.connection();
  auto finish = prepare(db, kFinish);
  if (!finish) return fail(finish.error());
  OwnedStatement owned(*finish);
  if (auto st = bind_text(db, *finish, 1, command.owner); !st) return st;
  if (auto st = bind_text(db, *finish, 2, command.request_id); !st) return st;
  if (auto st = bind_text(db, *finish, 3, to_compact(result)); !st) return st;
  if (sqlite3_step(*finish) != SQLITE_DONE) return fail(sqlite_error(db));
  return {};
}

Result<Json> recent_board_commands(BoardCommandStore& store, const std::string& owner) {
  sqlite3* db = store.db_;
  auto recent = kept(db, store.recent_, kRecent);
  if (!recent) return fail(recent.error());
  ResetOnExit reset{*recent};
  if (auto st = bind_text(db, *recent, 1, owner); !st) return fail(st.error());
  Json list = Json::array();
  while (true) {
    const int rc = sqlite3_step(*recent);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite_error(db));
    Json message = "";
    Json status = "unfinished";
    // A NULL result, a result that does not parse, or one that is not an object keeps the defaults
    // "unfinished" and "". A missing field keeps its default too.
    if (sqlite3_column_type(*recent, 1) != SQLITE_NULL) {
      if (auto parsed = parse_json(column_text(*recent, 1)); parsed && parsed->is_object()) {
        if (auto text = json_string(*parsed, "status")) status = *text;
        if (auto text = json_string(*parsed, "message")) message = *text;
      }
    }
    list.push_back(Json{{"action", column_text(*recent, 0)}, {"message", message}, {"status", status}});
  }
  return list;
}

}  // namespace kv77

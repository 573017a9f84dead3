#include "remote_control/command_store.hpp"

namespace kv77 {

BoardCommandStore& BoardCommandStore::operator=(BoardCommandStore&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

BoardCommandStore::~BoardCommandStore() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<BoardCommandStore> open_board_command_store(const std::filesystem::path& journal) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(journal.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error e(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return fail(e);
  }
  BoardCommandStore store(db);
  sqlite3_busy_timeout(db, 3000);
  char* err = nullptr;
  const char* create =
      "CREATE TABLE IF NOT EXISTS board_commands(owner TEXT NOT NULL,id TEXT NOT NULL,action TEXT NOT NULL,"
      "empty_confirmed INTEGER NOT NULL,result TEXT,PRIMARY KEY(owner,id));";
  if (sqlite3_exec(db, create, nullptr, nullptr, &err) != SQLITE_OK) {
    Error e(err != nullptr ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    return fail(e);
  }
  return store;
}

}  // namespace kv77

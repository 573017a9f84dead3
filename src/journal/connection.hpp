#pragma once
// Internal to the journal module: the SQLite connection behind a Journal, cached prepared
// statements, and small RAII helpers for statements and write transactions.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace kv77::journal_detail {

struct Connection {
  sqlite3* db = nullptr;
  const Clock* clock = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements;  // keyed by the SQL constant's address

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Error error() const;  // SQLite's message for the last failure on this connection
  std::int64_t now_ms() const { return clock->unix_millis(); }

  // The cached statement for `sql`, which must be a string constant with static storage.
  Result<sqlite3_stmt*> prepare(const char* sql);
};

// One use of a cached statement: binds by number, steps, and resets on destruction so no
// read snapshot stays open between calls.
class Query {
 public:
  Query(Connection& c, sqlite3_stmt* stmt) : c_(c), stmt_(stmt) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  Query& text(int index, std::string_view value) {
    keep(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Query& integer(int index, std::int64_t value) {
    keep(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Query& null(int index) {
    keep(sqlite3_bind_null(stmt_, index));
    return *this;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step() {
    if (bind_rc_ != SQLITE_OK) return fail(Error(sqlite3_errstr(bind_rc_)));
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(c_.error());
  }

  std::int64_t column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::optional<std::int64_t> column_opt_int(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, col);
  }
  std::string_view column_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }

 private:
  void keep(int rc) {
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }

  Connection& c_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = SQLITE_OK;
};

// A write transaction begun with BEGIN IMMEDIATE, so the busy timeout covers the wait for the
// write lock. Rolled back unless committed.
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Connection& c);
  WriteTransaction(WriteTransaction&& other) noexcept : c_(other.c_) { other.c_ = nullptr; }
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();
  Status commit();

 private:
  explicit WriteTransaction(Connection& c) : c_(&c) {}
  Connection* c_;
};

}  // namespace kv77::journal_detail

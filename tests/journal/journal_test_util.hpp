#pragma once
// Shared fixtures of the journal tests: a temporary folder, event builders and a raw SQLite
// connection for looking at (or tampering with) the file behind the journal's back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "journal/event.hpp"
#include "journal/journal.hpp"

namespace kv77::test {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kv77-journal-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A journal on a fresh file in its own temporary folder, removed with it.
class TempJournal {
 public:
  explicit TempJournal(const Clock& clock) {
    auto j = open_journal(dir_.path() / "journal.sqlite", clock);
    if (!j) throw std::runtime_error(j.error().message);
    journal_.emplace(std::move(*j));
  }
  ~TempJournal() { journal_.reset(); }
  Journal& journal() { return *journal_; }
  std::filesystem::path path() const { return dir_.path() / "journal.sqlite"; }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<Journal> journal_;
};

inline Event cloud_event(std::string dart_id, std::int64_t revision = 1, std::string kind = "kv77.throw",
                         std::string owner = "acct-1", std::string board = "board-1",
                         Json payload = Json{{"kind", "throw"}, {"v", 1}}) {
  return Event{std::move(owner), std::move(board), "\"g-1\"", std::move(dart_id), revision, std::move(kind),
               std::move(payload)};
}

inline Event local_event(std::string dart_id, std::int64_t revision = 1, std::string kind = "dart.observed",
                         Json payload = Json{{"field", "S20"}}) {
  return Event{std::string(kLocalOwner), std::string(kLocalBoard), "run-1", std::move(dart_id), revision,
               std::move(kind), std::move(payload)};
}

// A second connection to the journal file, as another thread or process would have.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (msg ? msg : "?");
      sqlite3_free(msg);
    }
  }
  // First column of the first row, as text; nullopt for NULL or no row.
  std::optional<std::string> text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  std::int64_t integer(const std::string& sql) { return std::stoll(text(sql).value_or("-1")); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kv77::test

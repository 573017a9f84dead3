#pragma once
// The remote board command store: its own SQLite connection on the journal file.
#include <filesystem>

#include <sqlite3.h>

#include "common/error.hpp"

namespace kv77 {

class BoardCommandStore {
 public:
  BoardCommandStore(BoardCommandStore&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  BoardCommandStore& operator=(BoardCommandStore&& o) noexcept;
  BoardCommandStore(const BoardCommandStore&) = delete;
  BoardCommandStore& operator=(const BoardCommandStore&) = delete;
  ~BoardCommandStore();

  sqlite3* connection() const { return db_; }

 private:
  friend Result<BoardCommandStore> open_board_command_store(const std::filesystem::path& journal);
  explicit BoardCommandStore(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Opens the journal file read-write (created when missing) and creates the board_commands table.
Result<BoardCommandStore> open_board_command_store(const std::filesystem::path& journal);

}  // namespace kv77

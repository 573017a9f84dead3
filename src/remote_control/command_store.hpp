#pragma once
// The remote board command store: its own SQLite connection on the journal file, with the table
// board_commands that records every command that began and its final result, so that a request
// id is carried out at most once, also across restarts.
#include <cstdint>
#include <filesystem>

#include <sqlite3.h>

#include "common/error.hpp"
#include "common/json.hpp"
#include "remote_control/board_command_queue.hpp"

namespace kv77 {

struct BoardCommandBegin;

class BoardCommandStore {
 public:
  BoardCommandStore(BoardCommandStore&& o) noexcept;
  BoardCommandStore& operator=(BoardCommandStore&& o) noexcept;
  BoardCommandStore(const BoardCommandStore&) = delete;
  BoardCommandStore& operator=(const BoardCommandStore&) = delete;
  ~BoardCommandStore();

  sqlite3* connection() const { return db_; }

 private:
  friend Result<BoardCommandStore> open_board_command_store(const std::filesystem::path& journal);
  friend Result<BoardCommandBegin> begin_board_command(BoardCommandStore&, const BoardCommand&, std::int64_t);
  friend Result<Json> recent_board_commands(BoardCommandStore&, const std::string&);
  explicit BoardCommandStore(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  // Prepared once on first use and kept: the lookup of a begin and the recent list.
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* recent_ = nullptr;
};

inline constexpr std::string_view kInterruptedText =
    "Ausführung unterbrochen. Boardstatus prüfen und bei Bedarf neu auslösen.";

// Opens the journal file read-write (created when missing), creates the board_commands table and
// the index that keeps the recent list off the table's history.
Result<BoardCommandStore> open_board_command_store(const std::filesystem::path& journal);

// The outcome of a begin: a fresh start (a row was inserted, run the command) or a replay of the
// result to send instead of running it.
struct BoardCommandBegin {
  bool fresh = false;
  Json replay;  // the result to send again when not fresh
};

// Begins a command at the wall clock `now_ms`: a known (owner, request id) replays its stored
// result (or the interrupted text for a row a killed run left unfinished); a different action or
// confirmation fails with "COMMAND_ID_CONFLICT"; a new one past its expiry fails with
// "COMMAND_EXPIRED"; else a row is inserted.
Result<BoardCommandBegin> begin_board_command(BoardCommandStore& store, const BoardCommand& command,
                                              std::int64_t now_ms);

// Stores the final result (compact JSON) in the command's row.
Status finish_board_command(BoardCommandStore& store, const BoardCommand& command, const Json& result);

// The 12 newest commands of the owner, newest first: {"action","message","status"} each, "status"
// "unfinished" and "message" "" where the row holds no readable result.
Result<Json> recent_board_commands(BoardCommandStore& store, const std::string& owner);

}  // namespace kv77

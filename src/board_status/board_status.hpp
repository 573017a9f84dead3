#pragma once
// Board state and camera state: derived from one reply of the runtime's "status" command,
// kept for the cloud session, and sent by the board transport as "state" / "cam_state".
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace kv77 {

// The pair the board transport pushes to the cloud. Both members are JSON objects.
struct BoardStatus {
  Json board_state;   // "status", "running", "dartCount", ... (no "control": the status poll adds it)
  Json camera_state;  // "isOpened", "isRunning", "cameras"
};

// Builds the pair from a "status" reply (any JSON value; keys that are missing or of another
// type count as absent) and the local-test flag. Pure; never fails.
BoardStatus build_board_state(const Json& status_reply, bool local_test);

// The three per-camera objects {"id": i, "isOpened": ..., "isRunning": ...} for i = 0, 1, 2.
// A missing camera counts as closed and not running.
Json camera_state_entries(const Json& status_reply);

// Answer to a board transport state request: "get_state" gives {"type":"state","data":...},
// "get_cam_state" gives {"type":"cam_state","data":...}, each with a copy of the kept object.
// Any other type gives nothing, so the transport goes on to its other handlers.
std::optional<Json> answer_state_request(const BoardStatus& pair, std::string_view type);

// The pair as the cloud session keeps it: written by the main loop, read by the board transport.
// Its mutex is held only inside these calls, for one copy or one swap, and no other lock is
// taken while it is held. Callers must not hold another lock of their own while calling.
class SharedBoardStatus {
 public:
  explicit SharedBoardStatus(BoardStatus initial) : pair_(std::move(initial)) {}

  SharedBoardStatus(const SharedBoardStatus&) = delete;
  SharedBoardStatus& operator=(const SharedBoardStatus&) = delete;

  // Replaces the kept pair (the old one is released after the lock).
  void replace(BoardStatus next);

  // A copy of the kept pair.
  BoardStatus copy() const;

  // answer_state_request on the kept pair, under the lock; send the result after this returns.
  std::optional<Json> answer(std::string_view type) const;

 private:
  mutable std::mutex mutex_;
  BoardStatus pair_;
};

}  // namespace kv77

#pragma once
// What the main thread reads of, and asks from, a running cloud session. The cloud session
// implements it; tests give a fake one.
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "board_status/board_status.hpp"
#include "cloud/cloud_state.hpp"
#include "journal/event.hpp"
#include "media/media_state.hpp"
#include "remote_control/board_command_queue.hpp"

namespace kv77 {

class Journal;

// A copy of the cloud state taken under its lock; empty without a cloud session.
struct CloudStateCopy {
  std::string owner;
  std::string board_id;
  std::string username;
  std::string status;
  bool connected = false;
  bool authenticated = false;
  bool auth_pending = false;
  bool takeover = false;
};

class CloudLink {
 public:
  virtual ~CloudLink() = default;
  virtual CloudStateCopy copy_state() const = 0;
  // Runs `step` with a copy of the cloud state while the state's lock is held, so the state
  // cannot change during the step (the main loop's update schedule).
  virtual void with_locked_state(const std::function<void(const CloudStateCopy&)>& step) const { step(copy_state()); }
  bool is_authenticated() const { return copy_state().authenticated; }
  bool is_authenticated_or_pending() const {
    const auto s = copy_state();
    return s.authenticated || s.auth_pending;
  }
  // The session's remote board command queue (waiting commands, outbox, running request id).
  virtual BoardCommandQueue& board_commands() const = 0;
  // The last remote-control result pushed (null before any), under the queue's lock.
  Json remote_control_state() const { return board_commands().remote_control_value(); }
  // Sets the stop flag; the cloud threads end at their next turn.
  virtual void stop() = 0;
  // At shut-down: gives the stopped cloud thread a short moment to close its connection.
  virtual void wait_for_thread_end(std::chrono::milliseconds) const {}
  // The cloud status object of "cloud_status".
  virtual Json status_json() const = 0;
  // Keeps the newest board and camera state for the board transport.
  virtual void store_board_status(BoardStatus pair) = 0;
  // The session's media state (rates, requests, camera frames, statistics); none without media.
  virtual std::shared_ptr<SharedMediaState> media_state() const { return nullptr; }

  // The game a dart seen for the first time belongs to, from the cloud state (under its lock),
  // the turn's context and whether cloud contexts are suppressed; none outside a game.
  virtual std::optional<GameContext> game_context_snapshot(const std::optional<GameContext>& turn,
                                                           bool suppress) const = 0;
  // The cloud throw event of a dart ("kv77.throw" for revision 1, else "kv77.throw.correction").
  // Fails with "Treffer noch unbestimmt" or "FIELD_INVALID" when the entry's field cannot be used yet.
  virtual Result<Event> build_throw_event(const Event& local, const GameContext& context, const Json& entry,
                                          const Json& recognition_timing) const = 0;
  // Stores the started event of a removal unless one is held; holds its id on success.
  virtual Status start_takeout(Journal& journal, const GameContext& turn,
                               std::optional<std::string>& held_takeout_id) const = 0;
  // The finished "kv77.takeout" event matching a local "board.empty" event.
  virtual Result<Event> build_takeout_finished_event(const Event& local_removal, const GameContext& turn) const = 0;
};

}  // namespace kv77

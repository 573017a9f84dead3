#pragma once
// Remote board commands from the cloud: the command record, the intake that validates and
// answers each "engine_*" message at once, and the queue shared by the board transport (which
// fills it and sends its outbox) and the main loop (which runs the commands and pushes results).
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// One remote board command.
struct BoardCommand {
  std::string owner;       // account id of the sign-in that received it; never empty
  std::string request_id;  // 1 to 80 of A-Z, a-z, 0-9 and "-"
  std::string action;      // "start", "stop", "reset" or "calibrate"
  std::uint64_t expires_at = 0;  // Unix milliseconds after which it must not begin
  bool empty_confirmed = false;  // "emptyConfirmed"; required for "reset" and "calibrate"
};

inline constexpr std::size_t kMaxWaitingBoardCommands = 4;
inline constexpr std::size_t kBoardCommandOutboxLimit = 32;
inline constexpr std::size_t kMaxRequestIdLength = 80;
inline constexpr std::uint64_t kMaxCommandLeadMs = 120'000;

inline constexpr std::string_view kCommandRunningText = "Befehl wird ausgeführt";
inline constexpr std::string_view kCommandReceivedText = "Am Board empfangen";

// What the queue's lock guards.
struct BoardCommandQueueContents {
  std::deque<BoardCommand> waiting;             // at most 4, oldest first
  std::deque<Json> outbox;                      // results for the board transport, at most 32
  std::optional<std::string> running_request_id;
  // Ids the main loop has taken off the waiting list and not yet made the running command or
  // answered with a final result: a picked command being begun, the commands a "stop" or "reset"
  // ends. The intake treats them as running, so a repeat is never queued while they are begun.
  std::vector<std::string> taken_request_ids;
  Json last_pushed = nullptr;                   // the remote-control value: a copy of the last push
};

// One per cloud session. Every operation on `contents` runs with `mutex` held by the caller.
struct BoardCommandQueue {
  mutable std::mutex mutex;
  BoardCommandQueueContents contents;

  // A copy of the remote-control value, under the lock.
  Json remote_control_value() const {
    std::lock_guard lock(mutex);
    return contents.last_pushed;
  }
};

// {"action","message","requestId","status","type":"board_command_result"}, keys in byte order.
Json board_command_result_json(std::string_view request_id, std::string_view action, std::string_view status,
                               std::string_view message);

// The action of a command message type ("engine_start" -> "start"), or nothing.
std::optional<std::string> board_command_action(const Json& message);

// Validates a command message against the wall clock `now_ms` (Unix milliseconds, 0 before 1970).
// Fails with the code of the first rule broken: "UNKNOWN_BOARD_COMMAND", "REQUEST_ID_REQUIRED",
// "COMMAND_EXPIRED_OR_CLOCK_MISMATCH", "EMPTY_BOARD_CONFIRMATION_REQUIRED", "AUTH_REQUIRED".
Result<BoardCommand> parse_board_command(const Json& message, const std::string& owner, std::int64_t now_ms);

// Nothing for a message that is not a command; else the answer to send at once: "failed" with the
// validation code, "running" for a request id waiting, taken or running, "failed" "BOARD_BUSY" with four
// waiting, else "accepted" after queueing it. Neither pushes nor changes the remote-control value.
std::optional<Json> accept_board_command(BoardCommandQueueContents& queue, const Json& message,
                                         const std::string& owner, std::int64_t now_ms);

// Keeps a copy as the remote-control value and appends to the outbox, dropping the oldest at 32.
void push_board_command_result(BoardCommandQueueContents& queue, Json message);

}  // namespace kv77

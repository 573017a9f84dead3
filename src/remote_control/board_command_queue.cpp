/*
 * Turns cloud "engine_*" messages into BoardCommand records and answers each one at once with a
 * board_command_result object. parse_board_command applies its rules in a fixed order and returns
 * the first failing code. accept_board_command runs it, answers repeats of an id that is already
 * waiting, taken or running, caps the waiting list and queues the rest. push_board_command_result
 * delivers results to the outbox and keeps the last one as the remote-control value.
 */
#include "remote_control/board_command_queue.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kv77 {

namespace {

// Maps each accepted message type to its action; a type not listed here is not a command.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCommandTypes{{
    {"engine_start", "start"},
    {"engine_stop", "stop"},
    {"engine_reset", "reset"},
    {"engine_calibrate", "calibrate"},
}};

bool valid_request_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  // Limits ids to ASCII letters, digits and '-', with a length from 1 to kMaxRequestIdLength.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

Json board_command_result_json(std::string_view request_id, std::string_view action, std::string_view status,
                               std::string_view message) {
  return Json{{"action", action},
              {"message", message},
              {"requestId", request_id},
              {"status", status},
              {"type", "board_command_result"}};
}

std::optional<std::string> board_command_action(const Json& message) {
  const auto type = json_string(message, "type");
  if (!type) return std::nullopt;
  for (const auto& [name, action] : kCommandTypes) {
    if (*type == name) return std::string(action);
  }
  return std::nullopt;
}

Result<BoardCommand> parse_board_command(const Json& message, const std::string& owner, std::int64_t now_ms) {
  BoardCommand command;
  auto action = board_command_action(message);
  if (!action) return fail("UNKNOWN_BOARD_COMMAND");
  command.action = std::move(*action);

  auto request_id = json_string(message, "requestId");
  if (!request_id || !valid_request_id(*request_id)) return fail("REQUEST_ID_REQUIRED");
  command.request_id = std::move(*request_id);

  // Anything but a non-negative integer counts as 0, which is always expired.
  command.expires_at = json_non_negative_int(message, "expiresAt").value_or(0);
  // A negative clock is clamped to 0. The window needs expires_at to be after now and at most
  // kMaxCommandLeadMs ahead: at now 1,000,000 an expiry of 1,100,000 passes, and 1,200,001 fails
  // as too far ahead.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
  if (!(now < command.expires_at && command.expires_at - now <= kMaxCommandLeadMs)) {
    return fail("COMMAND_EXPIRED_OR_CLOCK_MISMATCH");
  }

  command.empty_confirmed = json_true(message, "emptyConfirmed");
  if ((command.action == "reset" || command.action == "calibrate") && !command.empty_confirmed) {
    return fail("EMPTY_BOARD_CONFIRMATION_REQUIRED");
  }

  // Checked last, so a malformed command from a signed-out session reports its validation code
  // first.
  if (owner.empty()) return fail("AUTH_REQUIRED");
  command.owner = owner;
  return command;
}

std::optional<Json> accept_board_command(BoardCommandQueueContents& queue, const Json& message,
                                         const std::string& owner, std::int64_t now_ms) {
  if (!board_command_action(message)) return std::nullopt;
  auto command = parse_board_command(message, owner, now_ms);
  if (!command) {
    // The failure answer echoes the raw type, such as "engine_start", and whatever request id the
    // message holds, because no validated command exists.
    const std::string type = json_string(message, "type").value_or("");
    const std::string request_id = json_string(message, "requestId").value_or("");
    return board_command_result_json(request_id, type, "failed", command.error().message);
  }
  const std::string& id = command->request_id;
  const bool known = queue.running_request_id == id ||
                     std::find(queue.taken_request_ids.begin(), queue.taken_request_ids.end(), id) !=
                         queue.taken_request_ids.end() ||
                     std::any_of(queue.waiting.begin(), queue.waiting.end(),
                                 [&](const BoardCommand& waiting) { return waiting.request_id == id; });
  // The repeat check comes before the capacity check, so a repeated id gets "running" even when
  // four commands are waiting, and it is never queued twice.
  if (known) return board_command_result_json(id, command->action, "running", kCommandRunningText);
  if (queue.waiting.size() >= kMaxWaitingBoardCommands) {
    return board_command_result_json(id, command->action, "failed", "BOARD_BUSY");
  }
  Json answer = board_command_result_json(id, command->action, "accepted", kCommandReceivedText);
  queue.waiting.push_back(std::move(*command));
  return answer;
}

void push_board_command_result(BoardCommandQueueContents& queue, Json message) {
  // The copy is kept before the message is moved into the outbox. The loop drops the oldest
  // entries until one slot is free, so the outbox never holds more than kBoardCommandOutboxLimit.
  queue.last_pushed = message;
  while (queue.outbox.size() >= kBoardCommandOutboxLimit) queue.outbox.pop_front();
  queue.outbox.push_back(std::move(message));
}

}  // namespace kv77

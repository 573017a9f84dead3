/*
 * Tests how an incoming board command message is checked and queued. parse_board_command validates
 * type, request id, expiry and empty-board confirmation against a fixed clock and an owner.
 * accept_board_command builds on it to pass a message on, refuse it or queue it into a
 * BoardCommandQueueContents, while push_board_command_result feeds a bounded outbox. Answers are
 * compared as exact compact JSON, so key order and wording are part of what is checked.
 */
#include <gtest/gtest.h>

#include "remote_control/board_command_queue.hpp"

namespace kv77 {
namespace {

// A fixed clock in milliseconds; expiries are set relative to it so the 120 s window can be probed
// to the millisecond.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Builds a command message; emptyConfirmed is left out entirely when confirmed is null, which is
// how unconfirmed cases differ from one confirmed false.
Json command(std::string type, Json request_id = "r-1", Json expires = kNow + 60'000, Json confirmed = nullptr) {
  Json m{{"type", std::move(type)}, {"requestId", std::move(request_id)}, {"expiresAt", std::move(expires)}};
  if (!confirmed.is_null()) m["emptyConfirmed"] = std::move(confirmed);
  return m;
}

// Collapses the outcome to one string, "<ok>" on success or the error's message, so the table can
// compare both alike.
std::string error_of(const Json& message, const std::string& owner = "4711") {
  auto r = parse_board_command(message, owner, kNow);
  return r ? std::string("<ok>") : r.error().message;
}

struct Case {
  const char* name;
  Json message;
  const char* expected;
};

TEST(BoardCommandIntake, ValidationTable) {
  const std::string id80(80, 'a');
  // The table pins the rules: request ids like "A-z-09" pass up to 80 characters, while 81, empty,
  // non-string, underscore, non-ASCII, control and NUL fail. Expiry must be an integer after now
  // and at most 120,000 ms ahead, so kNow fails, kNow + 120000 passes and kNow + 120001 fails.
  // Even a whole-valued double is refused. Reset and calibrate need a boolean true.
  const std::vector<Case> cases{
      {"start without confirmation", command("engine_start"), "<ok>"},
      {"stop without confirmation", command("engine_stop"), "<ok>"},
      {"reset confirmed", command("engine_reset", "r", kNow + 1, true), "<ok>"},
      {"calibrate confirmed", command("engine_calibrate", "A-z-09", kNow + 120'000, true), "<ok>"},
      {"type a number", Json{{"type", 5}, {"requestId", "r"}, {"expiresAt", kNow + 1}}, "UNKNOWN_BOARD_COMMAND"},
      {"type missing", Json{{"requestId", "r"}, {"expiresAt", kNow + 1}}, "UNKNOWN_BOARD_COMMAND"},
      {"request id of 80", command("engine_start", id80), "<ok>"},
      {"request id of 81", command("engine_start", id80 + "a"), "REQUEST_ID_REQUIRED"},
      {"request id empty", command("engine_start", ""), "REQUEST_ID_REQUIRED"},
      {"request id missing", Json{{"type", "engine_start"}, {"expiresAt", kNow + 1}}, "REQUEST_ID_REQUIRED"},
      {"request id a number", command("engine_start", 17), "REQUEST_ID_REQUIRED"},
      {"request id underscore", command("engine_start", "a_b"), "REQUEST_ID_REQUIRED"},
      {"request id non-ASCII", command("engine_start", "\xc3\xa4"), "REQUEST_ID_REQUIRED"},
      {"request id control", command("engine_start", "a\nb"), "REQUEST_ID_REQUIRED"},
      {"request id NUL", command("engine_start", std::string("a\0b", 3)), "REQUEST_ID_REQUIRED"},
      {"expires now", command("engine_start", "r", kNow), "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"},
      {"expires in 120 s", command("engine_start", "r", kNow + 120'000), "<ok>"},
      {"expires in 120.001 s", command("engine_start", "r", kNow + 120'001), "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"},
      {"expires missing", Json{{"type", "engine_start"}, {"requestId", "r"}}, "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"},
      {"expires a text", command("engine_start", "r", std::to_string(kNow + 1000)), "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"},
      {"expires negative", command("engine_start", "r", -5), "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"},
      {"expires fractional", command("engine_start", "r", 1.5), "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"},
      {"expires fractional future", command("engine_start", "r", double(kNow + 1000)),
       "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"},
      {"expires huge", command("engine_start", "r", Json(std::uint64_t(-1))), "COMMAND_EXPIRED_OR_CLOCK_MISMATCH"},
      {"reset unconfirmed", command("engine_reset"), "EMPTY_BOARD_CONFIRMATION_REQUIRED"},
      {"reset confirmed as text", command("engine_reset", "r", kNow + 1, "true"), "EMPTY_BOARD_CONFIRMATION_REQUIRED"},
      {"calibrate confirmed false", command("engine_calibrate", "r", kNow + 1, false),
       "EMPTY_BOARD_CONFIRMATION_REQUIRED"},
      {"calibrate confirmed 1", command("engine_calibrate", "r", kNow + 1, 1), "EMPTY_BOARD_CONFIRMATION_REQUIRED"},
  };
  // Every table case uses owner 4711, so only the message fields decide the outcome.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.message), c.expected) << c.name;
  // The owner is checked last: an otherwise valid command without an account.
  EXPECT_EQ(error_of(command("engine_start"), ""), "AUTH_REQUIRED");
  // The confirmation check runs before the owner check, so a missing account is reported only once
  // every message check has passed.
  EXPECT_EQ(error_of(command("engine_reset"), ""), "EMPTY_BOARD_CONFIRMATION_REQUIRED");
}

TEST(BoardCommandIntake, KeepsWhatTheMessageGave) {
  // A stop keeps the confirmation flag it was given even though stop needs none.
  auto c = parse_board_command(command("engine_stop", "x-1", kNow + 5, true), "4711", kNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->owner, "4711");
  EXPECT_EQ(c->request_id, "x-1");
  // The stored action for engine_stop is "stop", not the message type.
  EXPECT_EQ(c->action, "stop");
  // expires_at is held unsigned, hence the cast of the expected value.
  EXPECT_EQ(c->expires_at, std::uint64_t(kNow + 5));
  EXPECT_TRUE(c->empty_confirmed);
  // A clock before 1970 reads 0: a command expiring within 120 s of 1970 is still taken.
  EXPECT_TRUE(parse_board_command(command("engine_stop", "x", 1000), "4711", 0));
}

TEST(BoardCommandIntake, AnswersAtOnceAndQueuesUpToFour) {
  BoardCommandQueueContents q;
  // Other message types are left to the transport's other handlers.
  EXPECT_FALSE(accept_board_command(q, Json{{"type", "get_state"}}, "4711", kNow));
  // engine_fly starts like an engine command but is not one, so it is passed on rather than
  // answered with UNKNOWN_BOARD_COMMAND.
  EXPECT_FALSE(accept_board_command(q, Json{{"type", "engine_fly"}}, "4711", kNow));
  // A message that is not an object is passed on as well.
  EXPECT_FALSE(accept_board_command(q, Json::array(), "4711", kNow));

  // A failed validation answers with the message's own type and request id.
  EXPECT_EQ(to_compact(*accept_board_command(q, command("engine_reset", "abc"), "4711", kNow)),
            R"({"action":"engine_reset","message":"EMPTY_BOARD_CONFIRMATION_REQUIRED","requestId":"abc","status":"failed","type":"board_command_result"})");
  // A request id that is not a string is echoed back as an empty requestId.
  EXPECT_EQ(to_compact(*accept_board_command(q, command("engine_stop", 5), "4711", kNow)),
            R"({"action":"engine_stop","message":"REQUEST_ID_REQUIRED","requestId":"","status":"failed","type":"board_command_result"})");

  // Four fresh ids each get an accepted answer and fill the waiting list.
  for (int i = 1; i <= 4; ++i) {
    auto a = accept_board_command(q, command("engine_start", "r" + std::to_string(i)), "4711", kNow);
    EXPECT_EQ(to_compact(*a), R"({"action":"start","message":"Am Board empfangen","requestId":"r)" + std::to_string(i) +
                                  R"(","status":"accepted","type":"board_command_result"})");
  }
  ASSERT_EQ(q.waiting.size(), 4u);
  // A fifth is refused even with nothing running; a repeat of a waiting id is "running".
  EXPECT_EQ((*accept_board_command(q, command("engine_stop", "r5"), "4711", kNow))["message"], "BOARD_BUSY");
  // Repeating r2 under another owner, 9999, still finds the waiting id, so this duplicate check
  // does not look at the owner.
  auto again = accept_board_command(q, command("engine_start", "r2"), "9999", kNow);
  EXPECT_EQ(to_compact(*again),
            R"({"action":"start","message":"Befehl wird ausgeführt","requestId":"r2","status":"running","type":"board_command_result"})");
  // Validation comes first: an expired repeat is refused as expired.
  EXPECT_EQ((*accept_board_command(q, command("engine_start", "r2", kNow), "4711", kNow))["message"],
            "COMMAND_EXPIRED_OR_CLOCK_MISMATCH");
  // Neither the refused fifth command nor the repeats added to the waiting list.
  EXPECT_EQ(q.waiting.size(), 4u);

  // The running command's id counts too; the running one does not count against the four.
  q.waiting.pop_front();
  // One waiting entry leaves, so three remain, and r1 is marked as running.
  q.running_request_id = "r1";
  EXPECT_EQ((*accept_board_command(q, command("engine_start", "r1"), "4711", kNow))["status"], "running");
  // So do the ids the main loop has taken off the waiting list and is beginning or ending.
  q.taken_request_ids = {"t1", "t2"};
  EXPECT_EQ((*accept_board_command(q, command("engine_stop", "t2"), "4711", kNow))["status"], "running");
  // With three waiting and one running, r6 still fits, so the limit of four counts only the
  // waiting list.
  EXPECT_EQ((*accept_board_command(q, command("engine_start", "r6"), "4711", kNow))["status"], "accepted");
  // Answers are never pushed and leave the remote-control value alone.
  EXPECT_TRUE(q.outbox.empty());
  EXPECT_TRUE(q.last_pushed.is_null());
}

TEST(BoardCommandIntake, OutboxKeepsTheNewest32) {
  BoardCommandQueueContents q;
  // Pushing 33 results drops the oldest, leaving results 2 through 33.
  for (int i = 1; i <= 33; ++i) push_board_command_result(q, board_command_result_json(std::to_string(i), "stop", "running", "m"));
  ASSERT_EQ(q.outbox.size(), 32u);
  EXPECT_EQ(q.outbox.front()["requestId"], "2");
  EXPECT_EQ(q.outbox.back()["requestId"], "33");
  EXPECT_EQ(q.last_pushed["requestId"], "33");
  q.outbox.clear();
  // last_pushed is kept apart from the outbox, so clearing the outbox does not forget the last
  // result.
  EXPECT_EQ(q.last_pushed["requestId"], "33");
}

}  // namespace
}  // namespace kv77

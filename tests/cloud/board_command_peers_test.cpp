#include <gtest/gtest.h>

#include "cloud/board_command_peers.hpp"

namespace kv77 {
namespace {

TEST(BoardCommandPeers, AnswersUnderTheQueueLockAndDrainsTheOutboxInOrder) {
  BoardCommandQueue queue;
  ManualClock clock;
  TransportPeers peers;
  attach_board_command_peers(peers, queue, clock);
  const Json command{{"type", "engine_stop"}, {"requestId", "r-1"}, {"expiresAt", clock.unix_millis() + 1000}};

  std::vector<Json> sent;
  bool locked_while_sending = true;
  auto send = [&](const Json& m) -> Status {
    // The main loop must not get between a command's intake and its answer.
    if (queue.mutex.try_lock()) {
      locked_while_sending = false;
      queue.mutex.unlock();
    }
    sent.push_back(m);
    return {};
  };
  ASSERT_TRUE(peers.accept_board_command(command, "4711", send));
  ASSERT_TRUE(peers.accept_board_command(Json{{"type", "get_state"}}, "4711", send));  // not a command
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "accepted");
  EXPECT_EQ(queue.contents.waiting.size(), 1u);
  // Expiry is judged on the clock given: a minute later the same message is refused.
  clock.advance(std::chrono::minutes(1));
  ASSERT_TRUE(peers.accept_board_command(command, "4711", send));
  EXPECT_EQ(sent.back()["message"], "COMMAND_EXPIRED_OR_CLOCK_MISMATCH");

  sent.clear();
  for (const char* id : {"a", "b", "c"}) push_board_command_result(queue.contents, board_command_result_json(id, "stop", "running", "m"));
  ASSERT_TRUE(peers.drain_outbox(send));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["requestId"], "a");
  EXPECT_EQ(sent[2]["requestId"], "c");
  EXPECT_TRUE(queue.contents.outbox.empty());
  EXPECT_TRUE(locked_while_sending);

  // A failed send ends the drain; the message it took is not put back, the rest wait.
  for (const char* id : {"d", "e"}) push_board_command_result(queue.contents, board_command_result_json(id, "stop", "running", "m"));
  auto failing = [](const Json&) -> Status { return fail("gone"); };
  EXPECT_FALSE(peers.drain_outbox(failing));
  ASSERT_EQ(queue.contents.outbox.size(), 1u);
  EXPECT_EQ(queue.contents.outbox.front()["requestId"], "e");
  EXPECT_EQ(queue.contents.last_pushed["requestId"], "e");
}

}  // namespace
}  // namespace kv77

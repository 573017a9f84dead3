/*
 * Tests the stdin side of the service protocol. The reader turns pipe lines into queued JSON
 * requests, and the queue holds eight and blocks when full. The writer frames replies and binary
 * payloads, and two helpers pull the command and id out of a request. read_all drives the reader
 * over a real pipe from a writer thread. It collects the queue until it reports Closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "service/line_protocol.hpp"
#include "service/request_queue.hpp"
#include "service_fixture.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;

// Runs the reader over `input` and collects everything it queued until the queue closed.
std::vector<Json> read_all(const std::string& input) {
  // The reader owns the read end. Closing the write end after the whole input gives it end of
  // file, and the reader then closes the queue.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  auto queue = std::make_shared<RequestQueue>();
  std::thread reader(read_stdin_requests, fds[0], queue);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<Json> got;
  while (true) {
    // A hung reader yields TimedOut, which fails the check below and ends the loop instead of
    // blocking the test.
    auto r = queue->receive(5s);
    if (auto* j = std::get_if<Json>(&r)) {
      got.push_back(*j);
    } else {
      EXPECT_TRUE(std::holds_alternative<RequestQueue::Closed>(r));
      break;
    }
  }
  writer.join();
  reader.join();
  ::close(fds[0]);
  return got;
}

// A request line of exactly `total` bytes including its "\n".
std::string line_of_size(std::size_t total, int id) {
  std::string head = "{\"id\":" + std::to_string(id) + ",\"pad\":\"";
  std::string tail = "\"}\n";
  // For id 1 the head is 15 bytes and the tail 3, so a total of 100 pads with 82 'x'.
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(StdinReader, DropsBadLinesAndKeepsOrder) {
  const std::string input =
      "{\"id\":1}\n"
      "\n"
      "not json\n"
      "{\"id\":2} {\"id\":3}\n"
      "\"\xff\"\n"
      "{\"id\":4}\r\n" +
      std::string(300, '[') + std::string(300, ']') + "\n" +
      "[5]\n"
      "{\"id\":6}";  // last line without "\n"
  // Dropped lines: the empty line, invalid JSON, two values on one line, a string with an invalid
  // byte, and the 300-deep nesting. A trailing "\r" is tolerated, a non-object value such as [5]
  // is queued, and a final line without "\n" still counts.
  auto got = read_all(input);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[1]["id"], 4);
  EXPECT_EQ(to_compact(got[2]), "[5]");
  EXPECT_EQ(got[3]["id"], 6);
}

TEST(StdinReader, LineLimitIsOneMebibyteWithNewline) {
  // A line of exactly kMaxLineBytes, its newline included, is still accepted.
  auto ok = read_all(line_of_size(kMaxLineBytes, 1) + "{\"id\":2}\n");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0]["id"], 1);
  // One byte longer ends the reader: what came before is kept, nothing after.
  auto cut = read_all("{\"id\":0}\n" + line_of_size(kMaxLineBytes + 1, 1) + "{\"id\":2}\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["id"], 0);
  // An over-long last line without "\n" is not parsed either.
  auto tail = read_all(line_of_size(kMaxLineBytes + 1, 1).substr(0, kMaxLineBytes + 1));
  EXPECT_TRUE(tail.empty());
}

TEST(RequestQueue, BoundedBlockingAndClosing) {
  RequestQueue q;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.push(Json(i)));
  std::atomic<bool> ninth_done{false};
  std::thread producer([&] {
    q.push(Json(8));
    ninth_done = true;
  });
  // The pause gives the producer time to block. Receiving one item frees a slot and lets the ninth
  // push finish.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ninth_done.load());  // the ninth waits while eight are queued
  EXPECT_EQ(std::get<Json>(q.receive(1s)), 0);
  producer.join();
  EXPECT_TRUE(ninth_done.load());
  EXPECT_TRUE(std::holds_alternative<RequestQueue::TimedOut>(RequestQueue().receive(1ms)));

  // After the sender closes, everything queued still comes, then Closed.
  q.close_sender();
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(std::get<Json>(q.receive(1s)), i);
  EXPECT_TRUE(std::holds_alternative<RequestQueue::Closed>(q.receive(1s)));

  // A producer waiting on a full queue gives up when the receiver goes.
  RequestQueue full;
  for (int i = 0; i < 8; ++i) full.push(Json(i));
  // push returns false once the receiver is closed, which releases a producer stuck on a full
  // queue.
  std::thread blocked([&] { EXPECT_FALSE(full.push(Json(9))); });
  std::this_thread::sleep_for(20ms);
  full.close_receiver();
  blocked.join();
}

TEST(LineWriter, RepliesAndFailedWrites) {
  testing::CapturedOutput out;
  // Output keys come out sorted, and "ä" is written as raw UTF-8, not escaped.
  ASSERT_TRUE(out.writer().emit_json_line(reply_ok(7, Json{{"b", 1}, {"a", "ä"}})).has_value());
  ASSERT_TRUE(out.writer().emit_json_line(reply_error(nullptr, "UNKNOWN_COMMAND")).has_value());
  const std::uint8_t bytes[] = {0, '\n', 255};
  // The header line comes first, then the bytes unframed, so a 0 or '\n' inside them passes
  // through as is.
  ASSERT_TRUE(out.writer().emit_line_with_bytes(Json{{"binary_length", 3}}, bytes).has_value());
  ASSERT_TRUE(out.writer().emit_json_line(reply_without_result("s")).has_value());
  EXPECT_EQ(out.text(),
            "{\"id\":7,\"ok\":true,\"result\":{\"a\":\"ä\",\"b\":1},\"type\":\"reply\"}\n"
            "{\"error\":\"UNKNOWN_COMMAND\",\"id\":null,\"ok\":false,\"type\":\"reply\"}\n"
            "{\"binary_length\":3}\n" +
                std::string("\0\n\xff", 3) + "{\"id\":\"s\",\"ok\":true,\"type\":\"reply\"}\n");

  // A closed reading end is a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  LineWriter broken(fds[1]);
  EXPECT_FALSE(broken.emit_json_line(Json(1)).has_value());
  ::close(fds[1]);
}

TEST(RequestFields, CommandAndId) {
  auto parse = [](const char* t) { return parse_json(t).value(); };
  // A command that is not a string, or a request that is not an object, gives an empty command. A
  // missing id gives null. Numbers keep their floating form (1e2 becomes 100.0), and with a
  // duplicated key the last one wins.
  EXPECT_EQ(request_command(parse(R"({"command":"snapshot"})")), "snapshot");
  EXPECT_EQ(request_command(parse(R"({"command":5})")), "");
  EXPECT_EQ(request_command(parse(R"({"command":null})")), "");
  EXPECT_EQ(request_command(parse(R"(["command"])")), "");
  EXPECT_TRUE(request_id(parse(R"({"command":"x"})")).is_null());
  EXPECT_EQ(to_compact(request_id(parse(R"({"id":{"a":[1]}})"))), R"({"a":[1]})");
  EXPECT_EQ(to_compact(request_id(parse(R"({"id":2.50})"))), "2.5");
  EXPECT_EQ(to_compact(request_id(parse(R"({"id":1e2})"))), "100.0");
  EXPECT_EQ(to_compact(request_id(parse(R"({"id":1,"id":"later"})"))), "\"later\"");
  EXPECT_TRUE(request_id(parse("[1]")).is_null());
}

}  // namespace
}  // namespace kv77

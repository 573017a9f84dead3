#pragma once
// The desktop line protocol: the stdin reader and the standard-output writer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "service/request_queue.hpp"

namespace kv77 {

// Longest accepted input line, its "\n" included.
inline constexpr std::size_t kMaxLineBytes = 1'048'576;

// Body of the stdin reader: reads lines from `fd`, drops lines that do not parse, queues the rest.
// Ends at end of input, an over-long line, a read error or when the consumer has gone,
// and closes the queue's sending side.
void read_stdin_requests(int fd, std::shared_ptr<RequestQueue> queue);

// Starts the reader on its own detached thread.
Status start_stdin_reader(int fd, std::shared_ptr<RequestQueue> queue);

// Fails as a write to `fd` would when the descriptor is not open (a standard output closed at
// start), so that the service ends before it opens anything.
Status check_output_open(int fd);

// Writes JSON lines to one file descriptor; every line is written whole under one lock.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // One compact JSON line, "\n" ended.
  Status emit_json_line(const Json& value);
  // One line followed directly by raw bytes (a preview reply).
  Status emit_line_with_bytes(const Json& value, std::span<const std::uint8_t> bytes);

 private:
  Status write_all(const std::string& head, std::span<const std::uint8_t> tail);
  std::mutex mutex_;
  int fd_;
};

// Reply builders.
Json reply_ok(const Json& id, Json result);
Json reply_error(const Json& id, const std::string& error);
Json reply_without_result(const Json& id);

// A request's command (empty unless "command" is a string) and id (null when absent).
std::string request_command(const Json& request);
Json request_id(const Json& request);

}  // namespace kv77

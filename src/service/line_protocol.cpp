/*
 * Carries the desktop line protocol on file descriptors. read_stdin_requests runs on a detached
 * thread. It splits the input into "\n"-ended lines through a 64 KiB buffer, parses each line and
 * pushes the result onto the shared queue. On every way out it closes the queue's sending side.
 * LineWriter writes each reply whole under one mutex, so a preview line and its bytes are never
 * split. The reply builders and request accessors shape the JSON of each line.
 */
#include "service/line_protocol.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kv77 {

namespace {

// The error of a failed write on the output.
Error output_failed(int err) { return Error("Ausgabe fehlgeschlagen", {std::strerror(err)}); }

// Parses one line; a line that does not parse (or nests too deeply) gives nullopt.
std::optional<Json> parse_line(std::string_view line) {
  // A parse error is dropped without a message.
  auto parsed = parse_json(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

void read_stdin_requests(int fd, std::shared_ptr<RequestQueue> queue) {
  std::string line;
  line.reserve(4096);
  std::vector<char> buf(64 * 1024);
  // [pos, end) is the part of buf not yet copied into the line.
  std::size_t pos = 0, end = 0;
  bool eof = false;
  while (true) {
    // Fill the line up to and including "\n", at most kMaxLineBytes + 1 bytes.
    bool have_newline = false;
    while (!have_newline) {
      if (pos == end) {
        // At end of input with an empty buffer the loop ends, keeping any partial last line.
        if (eof) break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          eof = true;  // a read error ends the reader like end of input, without the partial line
          line.clear();
          break;
        }
        if (n == 0) {
          eof = true;
          break;
        }
        pos = 0;
        end = static_cast<std::size_t>(n);
      }
      const char* start = buf.data() + pos;
      const std::size_t avail = end - pos;
      const void* nl = std::memchr(start, '\n', avail);
      // take includes the "\n" when there is one. For example, with 10 bytes available and "\n" at
      // offset 3, take is 4.
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      // The limit is checked before appending, on the whole line so far: 1,048,576 bytes with "\n"
      // are accepted, and one byte more ends the reader.
      if (line.size() + take > kMaxLineBytes) {
        // Over-long line: the reader ends without parsing it.
        queue->close_sender();
        return;
      }
      line.append(start, take);
      pos += take;
      have_newline = nl != nullptr;
    }
    // The line is empty here only at end of input (or after a read error) with no pending bytes.
    if (line.empty()) break;  // end of input
    // The text passed in still ends with "\n". A line that does not parse is skipped and reading
    // goes on.
    if (auto request = parse_line(line)) {
      // push returning false means the consumer has gone, so the reader stops.
      if (!queue->push(std::move(*request))) break;
    }
    line.clear();
    // A final line without "\n" is still parsed and queued before the reader ends.
    if (!have_newline) break;  // the last line had no "\n": input has ended
  }
  queue->close_sender();
}

Status start_stdin_reader(int fd, std::shared_ptr<RequestQueue> queue) {
  try {
    // The detached thread holds its own queue pointer, so the queue lives as long as the reader
    // needs it.
    std::thread(read_stdin_requests, fd, std::move(queue)).detach();
  } catch (const std::system_error& e) {
    return fail(Error("Eingabe-Thread kann nicht gestartet werden", {e.what()}));
  }
  return {};
}

Status check_output_open(int fd) {
  // Only EBADF counts as closed; other fcntl failures let the service go on.
  if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) return fail(output_failed(EBADF));
  return {};
}

Status LineWriter::write_all(const std::string& head, std::span<const std::uint8_t> tail) {
  // The lock spans head and tail, so a preview's bytes follow their own line and no other line
  // lands between them.
  std::lock_guard lock(mutex_);
  auto write_bytes = [&](const char* data, std::size_t len) -> Status {
    std::size_t done = 0;
    while (done < len) {
      // Short writes are continued from where they stopped, and EINTR retries; any other error
      // ends the write.
      const ssize_t n = ::write(fd_, data + done, len - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(output_failed(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  if (auto st = write_bytes(head.data(), head.size()); !st) return st;
  // The tail is written only after the whole head went out.
  if (!tail.empty()) return write_bytes(reinterpret_cast<const char*>(tail.data()), tail.size());
  return {};
}

Status LineWriter::emit_json_line(const Json& value) {
  std::string text = to_compact(value);
  text.push_back('\n');
  return write_all(text, {});
}

Status LineWriter::emit_line_with_bytes(const Json& value, std::span<const std::uint8_t> bytes) {
  std::string text = to_compact(value);
  text.push_back('\n');
  return write_all(text, bytes);
}

Json reply_ok(const Json& id, Json result) {
  return Json{{"id", id}, {"ok", true}, {"result", std::move(result)}, {"type", "reply"}};
}

Json reply_error(const Json& id, const std::string& error) {
  return Json{{"error", error}, {"id", id}, {"ok", false}, {"type", "reply"}};
}

// Used for shutdown: the reply has no "result" key.
Json reply_without_result(const Json& id) { return Json{{"id", id}, {"ok", true}, {"type", "reply"}}; }

std::string request_command(const Json& request) {
  return json_string(request, "command").value_or(std::string());
}

// Any JSON value under "id" is returned as is; a non-object request or a missing id gives null.
Json request_id(const Json& request) {
  if (request.is_object()) {
    auto it = request.find("id");
    if (it != request.end()) return *it;
  }
  return nullptr;
}

}  // namespace kv77

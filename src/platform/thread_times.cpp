/*
 * Lists the process's thread ids from /proc/self/task and reads one thread's utime plus stime from
 * its stat file, converting clock ticks to 100 ns units. It also reports the logical processor
 * count.
 */
#include "platform/thread_times.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace kv77 {

std::optional<std::vector<std::uint32_t>> process_thread_ids() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  std::vector<std::uint32_t> ids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    std::uint32_t tid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // "." and ".." and any other non-numeric name fail the whole-name parse and are skipped.
    if (ec == std::errc() && end == name.data() + name.size() && !name.empty()) ids.push_back(tid);
  }
  ::closedir(dir);
  return ids;
}

std::optional<std::uint64_t> parse_thread_stat_100ns(const char* text, long ticks_per_second) {
  if (ticks_per_second <= 0) return std::nullopt;
  // The last ')' is used because the name may itself hold ')'.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return std::nullopt;
  // After the name: state (field 3), then fields 4 to 13, utime (14) and stime (15).
  std::string_view rest(close + 1);
  std::uint64_t values[2] = {0, 0};
  // The name is field 2; each word after it increments the count until utime (14) and stime (15)
  // have been read.
  int field = 2;
  std::size_t pos = 0;
  while (field < 15) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) return std::nullopt;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 14 || field == 15) {
      const auto word = rest.substr(pos, end - pos);
      std::uint64_t v = 0;
      const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
      if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
      values[field - 14] = v;
    }
    pos = end;
  }
  const std::uint64_t ticks = values[0] + values[1];
  const auto per_tick = static_cast<std::uint64_t>(ticks_per_second);
  // 100 ns units: ticks * 10^7 / ticks per second, without overflowing for long runs.
  const std::uint64_t whole = ticks / per_tick;
  const std::uint64_t part = ticks % per_tick;
  // Saturates at the largest value instead of wrapping.
  if (whole > std::numeric_limits<std::uint64_t>::max() / 10'000'000) return std::numeric_limits<std::uint64_t>::max();
  // With 100 ticks per second, 250 ticks gives whole 2 and part 50, so 20,000,000 + 5,000,000 =
  // 25,000,000 units.
  return whole * 10'000'000 + part * 10'000'000 / per_tick;
}

std::optional<std::uint64_t> thread_cpu_time_100ns(std::uint32_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  std::size_t used = 0;
  // At most 1023 bytes are read, keeping room for the terminating NUL.
  while (used < sizeof buf - 1) {
    const ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used == 0) return std::nullopt;
  buf[used] = '\0';
  // Read once per process and reused.
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return parse_thread_stat_100ns(buf, ticks);
}

std::uint32_t logical_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A failed or zero report counts as one processor.
  if (n <= 0) return 1;
  return n > static_cast<long>(std::numeric_limits<std::uint32_t>::max()) ? std::numeric_limits<std::uint32_t>::max()
                                                                          : static_cast<std::uint32_t>(n);
}

}  // namespace kv77

#pragma once
// Per-thread CPU times of this process and the number of logical processors
// (Linux: /proc/self/task/<tid>/stat and sysconf).
#include <cstdint>
#include <optional>
#include <vector>

namespace kv77 {

// The kernel ids of the process's threads; nothing when the thread list cannot be read.
std::optional<std::vector<std::uint32_t>> process_thread_ids();

// Kernel plus user time of one thread of this process in 100 ns units; nothing when the thread
// cannot be read (for example because it ended).
std::optional<std::uint64_t> thread_cpu_time_100ns(std::uint32_t tid);

// Kernel plus user time from the text of a /proc/<pid>/task/<tid>/stat file (the name in
// parentheses may hold spaces and parentheses) with `ticks_per_second` clock ticks; nothing when
// the text has no such fields.
std::optional<std::uint64_t> parse_thread_stat_100ns(const char* text, long ticks_per_second);

// Logical processors online; 1 when the system reports none.
std::uint32_t logical_processor_count();

}  // namespace kv77

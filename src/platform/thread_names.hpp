#pragma once
// Thread names: a registry of full names (the system cuts them at 15 bytes).
#include <string>
#include <utility>
#include <vector>

namespace kv77 {

// Names the calling thread; failures are ignored. The entry is removed when the thread ends.
void set_thread_name(const std::string& name);

// The full names of live named threads, keyed by their kernel thread id.
std::vector<std::pair<long, std::string>> named_threads();

}  // namespace kv77

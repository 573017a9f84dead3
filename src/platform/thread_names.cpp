/*
 * Keeps a process-wide map from kernel thread id to full name, guarded by one mutex, and also sets
 * the system name cut to 15 bytes. A thread_local entry erases the id when its thread exits.
 */
#include "platform/thread_names.hpp"

#include <map>
#include <mutex>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv77 {

namespace {
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<long, std::string>& registry() {
  static std::map<long, std::string> r;
  return r;
}

// Removes the thread's entry when the thread ends.
struct RegistryEntry {
  long tid = 0;
  ~RegistryEntry() {
    if (tid != 0) {
      std::lock_guard lock(registry_mutex());
      registry().erase(tid);
    }
  }
};
thread_local RegistryEntry t_entry;
}  // namespace

void set_thread_name(const std::string& name) {
  const long tid = static_cast<long>(::syscall(SYS_gettid));
  {
    std::lock_guard lock(registry_mutex());
    // Naming a thread again replaces its earlier name.
    registry()[tid] = name;
  }
  t_entry.tid = tid;
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::vector<std::pair<long, std::string>> named_threads() {
  std::lock_guard lock(registry_mutex());
  return {registry().begin(), registry().end()};
}

}  // namespace kv77

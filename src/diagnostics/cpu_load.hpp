#pragma once
// The CPU load report: per-thread CPU times compared with the previous measurement,
// in percent of one core, summed per thread name.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace kv77 {

// Where the thread times come from; the real one reads the system, tests give a synthetic one.
class ThreadTimeSource {
 public:
  virtual ~ThreadTimeSource() = default;
  // The snapshot: ids of the process's threads; nothing when it cannot be taken.
  virtual std::optional<std::vector<std::uint32_t>> thread_ids() = 0;
  // Kernel plus user time of one thread in 100 ns units; nothing when it cannot be read.
  virtual std::optional<std::uint64_t> cpu_time_100ns(std::uint32_t tid) = 0;
  // The thread's description (its full name); nothing when it has none.
  virtual std::optional<std::string> description(std::uint32_t tid) = 0;
  // Logical processors; 0 counts as 1.
  virtual std::uint32_t logical_cores() = 0;
};

// The process's threads from the system, named by the service's thread-name registry.
ThreadTimeSource& system_thread_time_source();

// Kept in ServiceState for the whole run; starts empty.
struct CpuSampler {
  std::optional<MonoTime> last_measurement;
  std::map<std::uint32_t, std::uint64_t> thread_totals;  // by thread id, 100 ns units
  Json kept_report = nullptr;                            // the last CpuLoadReport, null before any
};

// How old the kept report may be to be used again.
inline constexpr std::chrono::milliseconds kCpuReportReuse{900};
// Shortest interval over which percentages are computed.
inline constexpr std::chrono::milliseconds kCpuMinInterval{200};

// Measures: the CpuLoadReport, or null when the snapshot cannot be taken (then nothing changes).
// On success the thread totals and the last measurement are replaced. The kept report is not
// touched here.
Json measure_cpu_load(std::map<std::uint32_t, std::uint64_t>& thread_totals, std::optional<MonoTime>& last_measurement,
                      ThreadTimeSource& source, const Clock& clock);

// The dispatcher's rule: the kept report when the last measurement is less than 0.9 s old, else a
// new measurement, which (null included) becomes the kept report. Returns a copy of the kept report.
Json current_cpu_load(CpuSampler& sampler, ThreadTimeSource& source, const Clock& clock);

// The (name, percent) pairs of 0.5 percent or more, in name order.
std::vector<std::pair<std::string, double>> busy_thread_loads(const std::map<std::string, double>& per_name);

// Highest percent first (total order of the floating-point values); equal ones keep their order.
void sort_thread_loads(std::vector<std::pair<std::string, double>>& loads);

// {"name","percent_of_one_core"} objects in list order.
Json build_thread_load_entries(const std::vector<std::pair<std::string, double>>& loads);

// The name a thread's percent counts under: its description (at most its first 64 UTF-16 units)
// sanitized to 40 characters when that begins with "kv77-", else "sonstige".
std::string thread_load_name(const std::optional<std::string>& description);

}  // namespace kv77

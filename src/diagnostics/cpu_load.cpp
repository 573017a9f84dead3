/*
 * Measures how much CPU the process's threads use, as percent of one core, by comparing each
 * thread's accumulated CPU time with the total kept from the previous measurement.
 * SystemThreadTimes feeds measure_cpu_load from the platform's thread lists, times and names,
 * while tests can pass any ThreadTimeSource. Percentages are summed under a sanitized thread name,
 * entries below 0.5 percent are dropped, and the rest are sorted highest first into the JSON
 * report. The caller keeps the previous totals and time in a CpuSampler, and current_cpu_load
 * hands back the kept report while it is under 0.9 s old.
 */
#include "diagnostics/cpu_load.hpp"

#include <algorithm>
#include <compare>

#include "diagnostics/text_sanitizers.hpp"
#include "platform/thread_names.hpp"
#include "platform/thread_times.hpp"

namespace kv77 {

namespace {

class SystemThreadTimes final : public ThreadTimeSource {
 public:
  std::optional<std::vector<std::uint32_t>> thread_ids() override { return process_thread_ids(); }
  std::optional<std::uint64_t> cpu_time_100ns(std::uint32_t tid) override { return thread_cpu_time_100ns(tid); }
  std::optional<std::string> description(std::uint32_t tid) override {
    for (auto& [id, name] : named_threads()) {
      // The first registry entry with a matching id gives the name; a thread missing from the
      // registry has no description.
      if (id == static_cast<long>(tid)) return std::move(name);
    }
    return std::nullopt;
  }
  std::uint32_t logical_cores() override { return logical_processor_count(); }
};

// The leading part of a UTF-8 text that fits into `units` UTF-16 code units, ending at a NUL.
std::string_view first_utf16_units(std::string_view text, std::size_t units) {
  // `used` counts UTF-16 units. A 4-byte sequence is a surrogate pair and costs 2; every other
  // lead byte, including a stray continuation byte, costs 1. For example, with units = 3, "aé😀"
  // takes "a" (1) and "é" (1), then stops before the emoji, which would need 2 more.
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size() && text[i] != '\0') {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    std::size_t need = 1;
    if (lead >= 0xF0) {
      len = 4;
      need = 2;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    if (used + need > units) break;
    used += need;
    // Clamped, so a sequence cut off at the end of the text cannot move `i` past its size.
    i = std::min(text.size(), i + len);
  }
  return text.substr(0, i);
}

}  // namespace

ThreadTimeSource& system_thread_time_source() {
  static SystemThreadTimes source;
  return source;
}

std::string thread_load_name(const std::optional<std::string>& description) {
  // A missing description becomes the empty text, so unnamed threads and any name without the
  // "kv77-" prefix all add up under "sonstige".
  const std::string name = sanitize_thread_name(first_utf16_units(description.value_or(""), 64), 40);
  return name.starts_with("kv77-") ? name : std::string("sonstige");
}

std::vector<std::pair<std::string, double>> busy_thread_loads(const std::map<std::string, double>& per_name) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, percent] : per_name) {
    // Iterating the map yields the pairs in name order, which the stable sort keeps among equal
    // percents.
    if (percent >= 0.5) out.emplace_back(name, percent);
  }
  return out;
}

void sort_thread_loads(std::vector<std::pair<std::string, double>>& loads) {
  // std::strong_order is a total order even for NaN and signed zeros, so the comparator stays
  // valid for any value.
  std::stable_sort(loads.begin(), loads.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) > 0; });
}

Json build_thread_load_entries(const std::vector<std::pair<std::string, double>>& loads) {
  Json out = Json::array();
  for (const auto& [name, percent] : loads) out.push_back(Json{{"name", name}, {"percent_of_one_core", percent}});
  return out;
}

Json measure_cpu_load(std::map<std::uint32_t, std::uint64_t>& thread_totals, std::optional<MonoTime>& last_measurement,
                      ThreadTimeSource& source, const Clock& clock) {
  const auto ids = source.thread_ids();
  // Returns before anything is read or written, so a failed snapshot leaves the totals and the
  // time untouched.
  if (!ids) return nullptr;
  const MonoTime now = clock.now();
  const double interval =
      last_measurement ? std::chrono::duration<double>(now - *last_measurement).count() : 0.0;
  const bool with_percent = interval >= std::chrono::duration<double>(kCpuMinInterval).count() &&
                            !thread_totals.empty();

  std::map<std::uint32_t, std::uint64_t> totals;
  std::map<std::string, double> per_name;
  double sum = 0.0;
  std::uint64_t count = 0;
  for (const std::uint32_t tid : *ids) {
    const auto total = source.cpu_time_100ns(tid);
    if (!total) continue;
    totals[tid] = *total;
    // Every readable thread is counted, including ones new since the last measurement that get no
    // percent yet.
    ++count;
    if (!with_percent) continue;
    const auto old = thread_totals.find(tid);
    if (old == thread_totals.end()) continue;
    // A total lower than the stored one counts as 0 instead of wrapping around as an unsigned
    // value.
    const std::uint64_t delta = *total >= old->second ? *total - old->second : 0;
    // Example: a delta of 5,000,000 units (0.5 s) over an interval of 1.0 s gives 50 percent of
    // one core.
    const double percent = static_cast<double>(delta) / 10'000'000.0 / interval * 100.0;
    per_name[thread_load_name(source.description(tid))] += percent;
    sum += percent;
  }
  // Threads that have ended drop out of the totals, and new ones become the baseline for the next
  // call.
  thread_totals = std::move(totals);
  last_measurement = now;

  auto loads = busy_thread_loads(per_name);
  sort_thread_loads(loads);
  // Clamped to at least 1 so that the per-PC figure never divides by zero.
  const std::uint32_t cores = std::max<std::uint32_t>(source.logical_cores(), 1);
  return Json{{"logical_cores", cores},
              {"measured_seconds", interval},
              {"service_percent_of_one_core", sum},
              {"service_percent_of_pc", sum / static_cast<double>(cores)},
              {"thread_count", count},
              {"threads", build_thread_load_entries(loads)}};
}

Json current_cpu_load(CpuSampler& sampler, ThreadTimeSource& source, const Clock& clock) {
  // last_measurement moves only when a measurement succeeds, so the 0.9 s age is counted from the
  // last successful one.
  if (sampler.last_measurement && clock.now() - *sampler.last_measurement < kCpuReportReuse) {
    return sampler.kept_report;
  }
  sampler.kept_report = measure_cpu_load(sampler.thread_totals, sampler.last_measurement, source, clock);
  return sampler.kept_report;
}

}  // namespace kv77

/*
 * Derives Unix wall-clock times from a Clock's wall() and provides the single process-wide real
 * clock.
 */
#include "common/clock.hpp"

#include <limits>

namespace kv77 {

std::int64_t saturating_unix_millis(std::chrono::system_clock::duration since_epoch) {
  // A negative count means before 1970 and clamps to 0, checked first so the limit test only sees
  // non-negative spans.
  if (since_epoch.count() < 0) return 0;
  using namespace std::chrono;
  // Compare in the clock's own ticks so the conversion itself cannot overflow.
  const auto max_ms = milliseconds(std::numeric_limits<std::int64_t>::max());
  if (duration_cast<duration<long double, std::milli>>(since_epoch).count() >=
      static_cast<long double>(max_ms.count())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return duration_cast<milliseconds>(since_epoch).count();
}

std::int64_t Clock::unix_millis() const { return saturating_unix_millis(wall().time_since_epoch()); }

std::optional<std::uint64_t> Clock::unix_nanos() const {
  const auto d = wall().time_since_epoch();
  if (d.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

const Clock& system_clock() {
  // A function-local static: built once on first call, safely even across threads, and alive until
  // exit.
  static const SystemClock clock;
  return clock;
}

}  // namespace kv77

#pragma once
// Clocks behind an interface so tests can drive time.
#include <chrono>
#include <cstdint>
#include <optional>

namespace kv77 {

using MonoTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// Wall-clock Unix milliseconds from a duration since 1970: 0 before 1970,
// the largest signed 64-bit value when the milliseconds would not fit.
std::int64_t saturating_unix_millis(std::chrono::system_clock::duration since_epoch);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;                              // monotonic
  virtual std::chrono::system_clock::time_point wall() const = 0;  // wall clock
  std::int64_t unix_millis() const;                               // saturating, see above
  // Nanoseconds since 1970; nullopt when the clock is before 1970.
  std::optional<std::uint64_t> unix_nanos() const;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
const Clock& system_clock();

// A clock the test moves by hand.
class ManualClock final : public Clock {
 public:
  MonoTime now() const override { return mono_; }
  std::chrono::system_clock::time_point wall() const override { return wall_; }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }

 private:
  MonoTime mono_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
};

}  // namespace kv77

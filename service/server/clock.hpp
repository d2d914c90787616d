#pragma once
// The time sources of the request server: wall-clock seconds for the idle cut, the monotonic
// clock and its sleep for lock deadlines and timing lines. Tests substitute their own.
#include <chrono>
#include <cstdint>

namespace tarnwick::service {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
  virtual std::int64_t unix_seconds() = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // The system's clocks; lives for the whole process.
  static Clock& system();
};

}  // namespace tarnwick::service

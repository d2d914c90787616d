/*
 * Gives the process one Clock backed by the standard system and steady clocks, built on first use
 * of Clock::system() and returned by reference to every caller.
 */
#include "service/server/clock.hpp"

#include <algorithm>
#include <thread>

namespace tarnwick::service {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t unix_seconds() override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A reading before 1970 is clamped to 0, as the interface promises.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  }
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace tarnwick::service

#pragma once
// Waiting for something another process or thread does, without a fixed sleep.
#include <poll.h>

#include <chrono>
#include <thread>

namespace tarnwick::test_support {

// The one wait of the tests for a condition: asks `done` every `every` until it says yes (true) or
// `within` has passed (false); it is asked once more at the deadline. `within` is a liveness bound,
// which a machine many times slower still keeps, never a measure of speed.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds within = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// Waits up to `timeout_ms` for the descriptor to poll readable; false on time-out.
inline bool readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) > 0;
}

}  // namespace tarnwick::test_support

#pragma once
// Waiting for something another process or thread does, without a fixed sleep.
#include <poll.h>

#include <chrono>
#include <thread>

namespace tarnwick::test_support {

// Asks `done` every `every` until it says yes (true) or `timeout` has passed (false); it is asked
// once more at the deadline.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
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

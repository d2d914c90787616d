#pragma once
// Whether the server has answered: the packet loop counts the server's non-empty datagrams, and
// the tunnel's start sleeps until the first one instead of looking every so often.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarnwick::tunnel {

class ServerReach {
 public:
  // Counts one datagram; the first wakes the waiter.
  void count();
  std::uint64_t datagrams() const { return count_.load(std::memory_order_relaxed); }
  // True as soon as a datagram has been counted, false once `within` has passed without one.
  bool wait_first(std::chrono::milliseconds within);

 private:
  std::atomic<std::uint64_t> count_{0};
  std::mutex mutex_;
  std::condition_variable first_;
};

}  // namespace tarnwick::tunnel

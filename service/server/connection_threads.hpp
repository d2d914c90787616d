#pragma once
// The threads that serve the request server's connections. Each connection still has a thread of
// its own for as long as it lasts, but a thread that has finished one waits a moment for the next
// instead of ending: starting a thread costs far more than handing it a connection, and the
// accept loop, which hands them out, is what a client queued behind a flood waits for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/server/burst_peak.hpp"

namespace tarnwick::ipc {

class ConnectionThreads {
 public:
  // A thread with nothing to do for `linger` ends. When the threads of a burst, at least `burst`
  // alive at once, have ended down to one, the thread whose end left that one runs `after_burst`
  // as it goes: what the others held is only free once they are gone.
  explicit ConnectionThreads(std::chrono::milliseconds linger, std::size_t burst = 0,
                             std::function<void()> after_burst = {});

  // Runs `job` at once on a waiting thread, or on a new one when none is waiting. False, with
  // `job` not run, when no thread can be had.
  bool run(std::function<void()> job);

  // Threads waiting for a job now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable wake;
    std::function<void()> job;
  };
  struct State {
    std::chrono::milliseconds linger;
    mutable std::mutex mutex;
    // The thread that waited last is handed the next job, so that after a burst the others
    // reach their linger and end even while a trickle of connections goes on.
    std::vector<Waiter*> waiting;
    std::size_t alive = 0;
    BurstPeak peak;  // of the threads alive, since after_burst last ran
    std::size_t burst = 0;
    std::function<void()> after_burst;
  };
  // Counts a thread that ends; true when it leaves the last one of a burst.
  static bool end_thread(State& state);
  static void serve(const std::shared_ptr<State>& state, std::function<void()> first);

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::ipc

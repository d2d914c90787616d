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

namespace tarnwick::ipc {

class ConnectionThreads {
 public:
  // A thread with nothing to do for `linger` ends.
  explicit ConnectionThreads(std::chrono::milliseconds linger);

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
  };
  static void serve(const std::shared_ptr<State>& state, std::function<void()> first);

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::ipc

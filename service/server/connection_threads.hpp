#pragma once
// The threads that serve the request server's connections. Each connection still has a thread of
// its own for as long as it lasts, but a thread that has finished one waits a moment for the next
// instead of ending: starting a thread costs far more than handing it a connection, and the
// accept loop, which hands them out, is what a client queued behind a flood waits for. Every
// thread is joined here: an ended one by the next run(), the rest by close().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "service/server/burst_peak.hpp"

namespace tarnwick::service {

class ConnectionThreads {
 public:
  // A thread with nothing to do for `linger` ends. When the threads of a burst, at least `burst`
  // alive at once, have ended down to one, the thread whose end left that one runs `after_burst`
  // as it goes: what the others held is only free once they are gone.
  explicit ConnectionThreads(std::chrono::milliseconds linger, std::size_t burst = 0,
                             std::function<void()> after_burst = {});
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { close(); }

  // Runs `job` at once on a waiting thread, or on a new one when none is waiting. False, with
  // `job` not run, when no thread can be had or close() has begun.
  bool run(std::function<void()> job);

  // Ends the waiting threads at once and returns when every thread has ended: a job that runs
  // is waited for, so whoever gives jobs bounds them. From then on run() refuses.
  void close();

  // Threads waiting for a job now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable wake;
    std::function<void()> job;
  };
  using Threads = std::list<std::jthread>;

  // Counts a thread that ends; true when it leaves the last one of a burst.
  bool end_thread();
  void serve(Threads::iterator self, std::function<void()> first);

  const std::chrono::milliseconds linger_;
  const std::size_t burst_;
  const std::function<void()> after_burst_;
  mutable std::mutex mutex_;
  // The thread that waited last is handed the next job, so that after a burst the others
  // reach their linger and end even while a trickle of connections goes on.
  std::vector<Waiter*> waiting_;
  Threads running_;
  Threads ended_;  // returned or about to: joined by the next run() or close()
  std::condition_variable thread_ended_;
  std::size_t alive_ = 0;
  BurstPeak peak_;  // of the threads alive, since after_burst last ran
  bool closing_ = false;
};

}  // namespace tarnwick::service

#pragma once
// The threads the service host starts besides the request server's: the delayed clean-up, once,
// and one for each resume from sleep. Each is joined here, so the service's stop waits for them.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarnwick::service {

class HostThreads {
 public:
  HostThreads() = default;
  HostThreads(const HostThreads&) = delete;
  HostThreads& operator=(const HostThreads&) = delete;
  ~HostThreads() { close(); }

  // Runs `body` on a thread of its own, handing it the token that close() sets. False, with
  // `body` not run, when no thread can be had or close() has begun. Threads that have ended are
  // joined here, so a service that resumes often holds none of them for long.
  bool start(std::function<void(std::stop_token)> body);

  // Asks every thread to stop, waits until each has ended; from then on start() refuses.
  void close();

 private:
  struct Started {
    std::atomic<bool> ended{false};
    std::jthread thread;  // last: destroyed first, so it is joined before `ended` goes
  };

  std::mutex mutex_;
  bool closed_ = false;
  std::list<Started> threads_;
};

// Sleeps `duration` unless `stop` is asked first; true when the whole time passed.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace tarnwick::service

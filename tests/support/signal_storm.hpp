#pragma once
// A stream of signals at the thread that makes it, as a program under a profiler's timer or a
// busy job control gets them, to show that a wait keeps its bound however often it is interrupted.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnwick::test_support {

class SignalStorm {
 public:
  // SIGUSR1 every `every`, taken by a handler that does nothing and asks for no restart, until the
  // storm goes or `for_at_most` has passed: a wait it would hold for ever still ends, and fails
  // its test instead of hanging it.
  SignalStorm(std::chrono::milliseconds every, std::chrono::milliseconds for_at_most);
  ~SignalStorm();
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // How many signals were sent so far.
  int sent() const { return sent_.load(); }

 private:
  struct sigaction previous_ {};
  std::atomic<int> sent_{0};
  std::jthread sender_;
};

}  // namespace tarnwick::test_support

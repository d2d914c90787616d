#include "tests/support/signal_storm.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace tarnwick::test_support {
namespace {

void ignore_signal(int) {}

}  // namespace

SignalStorm::SignalStorm(std::chrono::milliseconds every, std::chrono::milliseconds for_at_most) {
  struct sigaction quiet {};
  quiet.sa_handler = ignore_signal;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;
  ::sigaction(SIGUSR1, &quiet, &previous_);
  const pthread_t target = ::pthread_self();
  sender_ = std::jthread([this, target, every, for_at_most](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    const auto until = std::chrono::steady_clock::now() + for_at_most;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      ::pthread_kill(target, SIGUSR1);
      sent_.fetch_add(1);
      woken.wait_for(lock, stop, every, [] { return false; });
    }
  });
}

SignalStorm::~SignalStorm() {
  sender_.request_stop();
  sender_.join();
  ::sigaction(SIGUSR1, &previous_, nullptr);
}

}  // namespace tarnwick::test_support

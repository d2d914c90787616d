/*
 * Tests HostThreads and sleep_unless_stopped: close wakes a thread sleeping on its stop token,
 * waits for a thread that ignores the token, and then makes start refuse new work; a sleep whose
 * token is never stopped returns true after its whole time.
 */
#include "service/host/host_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace tarnwick::service;
using namespace std::chrono_literals;

namespace {

// The host's threads end with its stop: a sleeper is woken and skips its work, a thread at work
// is waited for, and nothing starts afterwards.
TEST(HostThreads, CloseWakesTheSleepersAndWaitsForTheRest) {
  HostThreads threads;
  std::atomic<int> slept_through{0};
  std::atomic<int> woken{0};
  // sleep_unless_stopped returns true after a full sleep and false when woken, so only a woken
  // sleeper counts in woken; an hour's sleep would hold up the test if close did not stop it.
  ASSERT_TRUE(threads.start([&](std::stop_token stop) {
    (sleep_unless_stopped(std::move(stop), std::chrono::hours(1)) ? slept_through : woken)++;
  }));
  std::promise<void> started;
  std::promise<void> may_end;
  std::atomic<bool> worked{false};
  ASSERT_TRUE(threads.start([&, until = may_end.get_future().share()](std::stop_token) {
    started.set_value();
    until.wait();
    worked = true;
  }));
  // Waits until the second thread is at work, so close meets it there.
  started.get_future().wait();

  auto closing = std::async(std::launch::async, [&] { threads.close(); });
  // close is still blocked after 200 ms, waiting for the thread that ignores its token.
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  may_end.set_value();
  closing.get();
  EXPECT_TRUE(worked);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(slept_through.load(), 0);
  bool ran = false;
  // After close, start returns false and never runs the function.
  EXPECT_FALSE(threads.start([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(HostThreads, ASleepThatIsNotStoppedLastsItsTime) {
  std::stop_source never;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_unless_stopped(never.get_token(), 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
}

}  // namespace

#include "service/server/connection_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/wait.hpp"

using namespace tarnwick;
using namespace tarnwick::service;
using namespace std::chrono_literals;

namespace {

// Long against the few steps a test takes between a thread's wait and its next job (which a
// thread that reached its linger meanwhile would not get), and against the trickle's period.
constexpr auto kLinger = 2000ms;
// Liveness: how long a thread may take to come back to waiting, or to end after its linger.
constexpr auto kSettles = kLinger + 30s;

// The threads that serve connections: a finished one takes the next connection instead of a new
// thread being started, a connection never waits for another one to end, and the threads of a
// burst end once there is nothing more to do.
TEST(ConnectionThreads, ReusesFinishedThreadsWithoutMakingConnectionsWait) {
  ConnectionThreads threads(kLinger);
  auto id_of_job = [&] {
    std::promise<std::thread::id> id;
    auto got = id.get_future();
    EXPECT_TRUE(threads.run([&id] { id.set_value(std::this_thread::get_id()); }));
    return got.get();
  };
  const auto first = id_of_job();
  ASSERT_TRUE(test_support::eventually([&] { return threads.waiting() == 1; }, kSettles));
  EXPECT_EQ(id_of_job(), first);

  // A job that does not end until told to: the next one still runs meanwhile, on another thread.
  std::promise<void> release_slow;
  auto slow_may_end = release_slow.get_future().share();
  std::promise<std::thread::id> slow_id;
  ASSERT_TRUE(test_support::eventually([&] { return threads.waiting() == 1; }, kSettles));
  ASSERT_TRUE(threads.run([&slow_id, slow_may_end] {
    slow_id.set_value(std::this_thread::get_id());
    slow_may_end.wait();
  }));
  const auto slow = slow_id.get_future().get();
  const auto other = id_of_job();
  EXPECT_NE(other, slow);
  release_slow.set_value();

  // Both are idle now; with nothing more to do they end after the linger.
  ASSERT_TRUE(test_support::eventually([&] { return threads.waiting() == 2; }, kSettles));
  EXPECT_TRUE(test_support::eventually([&] { return threads.waiting() == 0; }, kSettles));
}

// Runs `count` jobs that are all busy at once, then lets them end; the threads are waiting then.
void run_together(ConnectionThreads& threads, int count) {
  std::promise<void> go;
  auto all_may_end = go.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(threads.run([&started, all_may_end] {
      ++started;
      all_may_end.wait();
    }));
  }
  ASSERT_TRUE(test_support::eventually([&] { return started == count; }, kSettles));
  go.set_value();
  ASSERT_TRUE(test_support::eventually([&] { return threads.waiting() == static_cast<std::size_t>(count); },
                                       kSettles));
}

TEST(ConnectionThreads, TrickleAfterBurstKeepsOneThread) {
  std::atomic<int> bursts_ended{0};
  ConnectionThreads threads(kLinger, 4, [&] { ++bursts_ended; });
  // A small burst ends without a word...
  ASSERT_NO_FATAL_FAILURE(run_together(threads, 3));
  ASSERT_TRUE(test_support::eventually([&] { return threads.waiting() == 0; }, kSettles));
  // A burst leaves several threads waiting...
  ASSERT_NO_FATAL_FAILURE(run_together(threads, 4));
  // ...and a steady trickle after it, faster than the linger, goes to the thread that waited
  // last, so the others reach their linger and end while the trickle goes on; the last of them
  // to go says that the burst is over.
  bool ran = true;
  const bool burst_over = test_support::eventually(
      [&] {
        std::promise<void> done;
        auto finished = done.get_future();
        ran = threads.run([&done] { done.set_value(); });
        if (!ran) return true;
        finished.wait();
        std::this_thread::sleep_for(50ms);
        return bursts_ended == 1;
      },
      kSettles, 0ms);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(burst_over);
  EXPECT_LE(threads.waiting(), 1u);
  EXPECT_TRUE(test_support::eventually([&] { return threads.waiting() == 0; }, kSettles));
  EXPECT_EQ(bursts_ended, 1);  // the trickle's own thread ending is no burst
}

// The close waits for the job under way and for no linger: a thread that waits for its next job
// ends at once. Nothing is started after it.
TEST(ConnectionThreads, CloseWaitsForTheRunningJobAndEndsTheWaitingThreads) {
  ConnectionThreads threads(1h);  // a linger nobody waits for
  ASSERT_TRUE(threads.run([] {}));
  ASSERT_TRUE(test_support::eventually([&] { return threads.waiting() == 1; }, kSettles));
  std::promise<void> may_end;
  std::atomic<bool> ended{false};
  std::promise<void> started;
  ASSERT_TRUE(threads.run([&, until = may_end.get_future().share()] {
    started.set_value();
    until.wait();
    ended = true;
  }));
  started.get_future().wait();
  ASSERT_TRUE(threads.run([] {}));  // on a second thread: the first is busy

  auto closing = std::async(std::launch::async, [&] { threads.close(); });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);  // the job is still running
  may_end.set_value();
  closing.get();  // the waiting thread did not hold it for its hour
  EXPECT_TRUE(ended);
  EXPECT_EQ(threads.waiting(), 0u);
  bool ran = false;
  EXPECT_FALSE(threads.run([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace

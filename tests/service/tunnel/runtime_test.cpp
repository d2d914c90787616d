#include "service/tunnel/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/service_log.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;

TEST(Runtime, ATaskThatThrowsIsLoggedWithItsCauseAndTheWorkersGoOn) {
  const tarnwick::test_support::ScratchLog log("tw-runtime");
  auto runtime = tarnwick::tunnel::Runtime::build(log.log());
  ASSERT_TRUE(runtime) << runtime.error();

  asio::post((*runtime)->context(), [] { throw std::runtime_error("paquet illisible"); });
  asio::post((*runtime)->context(), [] { throw 7; });
  const std::string logged =
      "] runtime asynchrone : tâche interrompue par une exception : paquet illisible\n";
  const std::string unknown =
      "] runtime asynchrone : tâche interrompue par une exception : exception inconnue\n";
  EXPECT_TRUE(tarnwick::test_support::eventually(
      [&] {
        const auto text = log.text();
        return text.find(logged) != std::string::npos && text.find(unknown) != std::string::npos;
      },
      60s, 10ms))
      << log.text();

  // Every worker may have met a throwing task; a task posted after them still runs.
  for (int i = 0; i < 64; ++i) asio::post((*runtime)->context(), [] { throw std::runtime_error("encore"); });
  std::promise<void> ran;
  asio::post((*runtime)->context(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  (*runtime)->shutdown();
}

// A context run alone keeps its task on one thread, none of the workers, and goes with that
// thread's end, which the next start reaps; shutting down stops one that would run for ever.
TEST(Runtime, AContextRunAloneKeepsToOneThreadAndGoesWithIt) {
  const tarnwick::test_support::ScratchLog log("tw-runtime");
  auto runtime = tarnwick::tunnel::Runtime::build(log.log());
  ASSERT_TRUE(runtime) << runtime.error();
  std::promise<std::thread::id> worker;
  asio::post((*runtime)->context(), [&worker] { worker.set_value(std::this_thread::get_id()); });
  const auto worker_id = worker.get_future().get();

  auto context = tarnwick::tunnel::Runtime::single_threaded_context();
  asio::io_context* alone = context.get();
  std::vector<std::thread::id> ran_on;
  std::promise<void> done;
  // A chain of posts, each of which any worker could have picked up on a shared context.
  std::function<void(int)> step = [&](int left) {
    ran_on.push_back(std::this_thread::get_id());
    if (left == 0) return done.set_value();
    asio::post(*alone, [&step, left] { step(left - 1); });
  };
  asio::post(*context, [&step] { step(200); });
  const std::weak_ptr<asio::io_context> watched = context;
  ASSERT_TRUE((*runtime)->run_alone(std::move(context)));
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(tarnwick::test_support::eventually([&] { return watched.expired(); }, 60s, 1ms));
  ASSERT_EQ(ran_on.size(), 201u);
  EXPECT_NE(ran_on.front(), worker_id);
  EXPECT_EQ(std::count(ran_on.begin(), ran_on.end(), ran_on.front()), 201);

  // Work that never ends: only the shutdown stops it.
  auto forever = tarnwick::tunnel::Runtime::single_threaded_context();
  auto guard =
      std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(forever->get_executor());
  std::promise<void> started;
  asio::post(*forever, [&started, guard] { started.set_value(); });
  ASSERT_TRUE((*runtime)->run_alone(forever));
  ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
  (*runtime)->shutdown();
  EXPECT_TRUE(forever->stopped());
}

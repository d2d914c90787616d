#include "service/tunnel/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <stdexcept>

#include "tests/support/service_folders.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;

TEST(Runtime, ATaskThatThrowsIsLoggedWithItsCauseAndTheWorkersGoOn) {
  const tarnwick::test_support::ServiceFolders folders("tw-runtime");
  ASSERT_TRUE(folders.ok());
  auto runtime = tarnwick::tunnel::Runtime::build();
  ASSERT_TRUE(runtime) << runtime.error();

  asio::post((*runtime)->context(), [] { throw std::runtime_error("paquet illisible"); });
  asio::post((*runtime)->context(), [] { throw 7; });
  const std::string logged =
      "] runtime asynchrone : tâche interrompue par une exception : paquet illisible\n";
  const std::string unknown =
      "] runtime asynchrone : tâche interrompue par une exception : exception inconnue\n";
  EXPECT_TRUE(tarnwick::test_support::eventually(
      [&] {
        const auto log = folders.service_log();
        return log.find(logged) != std::string::npos && log.find(unknown) != std::string::npos;
      },
      60s, 10ms))
      << folders.service_log();

  // Every worker may have met a throwing task; a task posted after them still runs.
  for (int i = 0; i < 64; ++i) asio::post((*runtime)->context(), [] { throw std::runtime_error("encore"); });
  std::promise<void> ran;
  asio::post((*runtime)->context(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  (*runtime)->shutdown();
}

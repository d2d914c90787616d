#pragma once
// A bound httplib server serving on a thread of its own.
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/wait.hpp"

namespace tarnwick::test_support {

// Starts `server` (already bound) on a new thread and returns once its accept loop runs. httplib's
// stop() does nothing before that, so a test that ends quickly would otherwise leave the loop
// running and the thread's join waiting for ever.
inline std::jthread serve_in_background(httplib::Server& server) {
  std::jthread thread([&server] { server.listen_after_bind(); });
  if (!eventually([&server] { return server.is_running(); }, std::chrono::seconds(30),
                  std::chrono::milliseconds(1)))
    throw std::runtime_error("the test's HTTP server did not start");
  return thread;
}

// Stops such a server and waits for its thread, which ends only once the requests in progress
// have: a fixture calls it first in its destructor, before the members its handlers use go.
inline void stop_serving(httplib::Server& server, std::jthread& thread) {
  server.stop();
  if (thread.joinable()) thread.join();
}

}  // namespace tarnwick::test_support

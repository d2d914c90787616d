#pragma once
// The service's asynchronous runtime: shared workers for short tasks, and a thread of its own for
// each task that must stay on one thread, such as a tunnel's packet loop. The service host builds
// one and hands it to whoever starts tunnels.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/log/service_log.hpp"

namespace asio {
class io_context;
}

namespace tarnwick::tunnel {

// A multi-threaded runtime: one worker per processor, timers and I/O. Shutting it down ends every
// task still on it, those on threads of their own included.
class Runtime {
 public:
  // Starts the workers; the error is the system's text. A task that throws is noted in `log`,
  // which outlives the runtime.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(const service_log::Log& log);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *context_; }

  // A context for one thread, to give what it should run before handing it to run_alone.
  static std::shared_ptr<asio::io_context> single_threaded_context();
  // Runs `context` on a thread of its own until nothing is left on it; the context goes with the
  // thread's end, so that its descriptors and memory go with the task. A task kept on one thread
  // neither hops between workers nor wakes one for another's events. The error is the system's
  // text, and nothing runs then.
  std::expected<void, std::string> run_alone(std::shared_ptr<asio::io_context> context);

  // Stops the workers and the threads of their own, and waits for them; later calls do nothing.
  void shutdown();

 private:
  explicit Runtime(const service_log::Log& log);
  // A thread of run_alone; it lets `finished` be seen once it has nothing left to do.
  struct AloneThread {
    std::weak_ptr<asio::io_context> context;  // to stop it with the runtime
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };
  // Joins the threads that have finished.
  void reap_finished();

  const service_log::Log& log_;
  std::unique_ptr<asio::io_context> context_;
  std::shared_ptr<void> work_;  // keeps the workers running while nothing is queued
  std::vector<std::jthread> workers_;
  std::mutex alone_lock_;
  std::vector<AloneThread> alone_;
};

}  // namespace tarnwick::tunnel

#pragma once
// The service's asynchronous runtime: the packet loop of each tunnel runs on it. The service host
// builds one and hands it to whoever starts tunnels.
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}

namespace tarnwick::tunnel {

// A multi-threaded runtime: one worker per processor, timers and I/O. Shutting it down ends every
// task still on it.
class Runtime {
 public:
  // Starts the workers; the error is the system's text.
  static std::expected<std::unique_ptr<Runtime>, std::string> build();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *context_; }
  // Stops the workers and waits for them; later calls do nothing.
  void shutdown();

 private:
  Runtime();
  std::unique_ptr<asio::io_context> context_;
  std::shared_ptr<void> work_;  // keeps the workers running while nothing is queued
  std::vector<std::jthread> workers_;
};

}  // namespace tarnwick::tunnel

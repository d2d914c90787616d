#pragma once
// The service's one tunnel: built from a configuration text, torn down again, and the
// asynchronous runtime its packet loop and UDP socket live on.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <vector>

#include "platform/wfp/wfp.hpp"
#include "platform/wintun/binding.hpp"
#include "src/tunnel/config.hpp"
#include "src/tunnel/packet_loop.hpp"

namespace asio {
class io_context;
}

namespace tarnwick::tunnel {

// Byte counters shared between the packet loop, which adds to them, and Status requests, which
// read them while the loop runs.
using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A running tunnel. Owned by the request server's slot and moved into stop_tunnel to end it.
// Members go in reverse order when a tunnel is dropped without stop_tunnel: the engine handle,
// declared first, is closed last, after the loop is detached and adapter and session released.
struct Tunnel {
  std::optional<wfp::EngineHandle> engine;  // only with the kill switch
  TunnelConfig config;
  ByteCounter rx = std::make_shared<std::atomic<std::uint64_t>>(0);  // bytes handed to the adapter
  ByteCounter tx = std::make_shared<std::atomic<std::uint64_t>>(0);  // bytes read from the adapter
  LoopTask task;
  std::shared_ptr<wintun::Adapter> adapter;
  std::shared_ptr<wintun::Session> session;
};

// Builds the tunnel; the error is a French text (or "NO_HANDSHAKE") that reaches the client
// unchanged. Places its tasks on the runtime entered by the calling thread (RuntimeScope).
std::expected<Tunnel, std::string> start_tunnel(std::string_view config_text, bool kill_switch);

// Undoes everything start_tunnel set up; never fails.
void stop_tunnel(Tunnel tunnel);

// Whether this process may build a tunnel: effective uid 0, or CAP_NET_ADMIN in effect.
bool is_elevated();

// The multi-threaded asynchronous runtime of the service: one worker per processor, timers and
// I/O. Shutting it down ends every task still on it.
class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, std::string> build();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *context_; }
  void shutdown();

 private:
  Runtime();
  std::unique_ptr<asio::io_context> context_;
  std::shared_ptr<void> work_;  // keeps the workers running while nothing is queued
  std::vector<std::jthread> workers_;
};

// Makes a runtime the current one of this thread for the scope's lifetime (scopes nest).
class RuntimeScope {
 public:
  explicit RuntimeScope(Runtime& runtime) noexcept;
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  Runtime* previous_;
};

// The runtime entered on this thread, or nullptr.
Runtime* current_runtime() noexcept;

}  // namespace tarnwick::tunnel

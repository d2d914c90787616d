#include "src/tunnel/tunnel.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>

namespace tarnwick::tunnel {

// The WireGuard engine (adapter, UDP socket, packet loop, network, kill switch) is not part of
// this build yet. Until it is, every Connect fails with a text the user can read, and there is
// never a tunnel to stop.
std::expected<Tunnel, std::string> start_tunnel(std::string_view /*config_text*/, bool /*kill_switch*/) {
  return std::unexpected(std::string("moteur de tunnel absent de cette version du service : connexion impossible"));
}

void stop_tunnel(Tunnel tunnel) {
  // Nothing was set up beyond the counters, which go with the value.
  tunnel.rx.reset();
  tunnel.tx.reset();
}

namespace {
thread_local Runtime* t_current = nullptr;
}

Runtime::Runtime() : context_(std::make_unique<asio::io_context>()) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  try {
    std::unique_ptr<Runtime> runtime(new Runtime());
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    runtime->work_ = std::make_shared<Guard>(runtime->context_->get_executor());
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    runtime->workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([ctx = runtime->context_.get()] {
        // A task that throws must not take the whole service with it.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
          }
        }
      });
    }
    return runtime;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void Runtime::shutdown() {
  work_.reset();
  context_->stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

RuntimeScope::RuntimeScope(Runtime& runtime) noexcept : previous_(t_current) { t_current = &runtime; }
RuntimeScope::~RuntimeScope() { t_current = previous_; }

Runtime* current_runtime() noexcept { return t_current; }

}  // namespace tarnwick::tunnel

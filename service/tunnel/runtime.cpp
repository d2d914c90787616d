#include "service/tunnel/runtime.hpp"

#include <algorithm>
#include <exception>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "service/log/exception_cause.hpp"

namespace tarnwick::tunnel {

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
        // A task that throws must not take the whole service with it; its cause is kept.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
            service_log::write_exception_cause("runtime asynchrone : tâche interrompue par une exception : ");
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

}  // namespace tarnwick::tunnel

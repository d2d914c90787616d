/*
 * Runs asynchronous tasks on one shared asio context served by one worker per hardware thread, and
 * on separate contexts each served by a thread of its own. A task's exception is logged and its
 * context resumes. Alone threads mark themselves finished so that later run_alone calls can join
 * them. shutdown, which the destructor calls, stops every context and joins every thread.
 */
#include "service/tunnel/runtime.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "service/log/exception_cause.hpp"

namespace tarnwick::tunnel {

namespace {

// Runs `context` until it has nothing left; a task that throws must not take the whole service
// with it, and its cause is kept.
void run_logging_failures(const service_log::Log& log, asio::io_context& context) {
  // run() returns when a handler throws; calling it again resumes the remaining work instead of
  // ending the thread.
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      service_log::write_exception_cause(log, "runtime asynchrone : tâche interrompue par une exception : ");
    }
  }
}

}  // namespace

Runtime::Runtime(const service_log::Log& log) : log_(log), context_(std::make_unique<asio::io_context>()) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(const service_log::Log& log) {
  try {
    std::unique_ptr<Runtime> runtime(new Runtime(log));
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    // The guard keeps the shared workers in run() while no task is queued.
    runtime->work_ = std::make_shared<Guard>(runtime->context_->get_executor());
    // hardware_concurrency gives 0 when unknown, so at least one worker runs.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    runtime->workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
      runtime->workers_.emplace_back(
          [&log, ctx = runtime->context_.get()] { run_logging_failures(log, *ctx); });
    return runtime;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::shared_ptr<asio::io_context> Runtime::single_threaded_context() {
  // The hint lets the context skip what only several threads running it would need.
  return std::make_shared<asio::io_context>(1);
}

std::expected<void, std::string> Runtime::run_alone(std::shared_ptr<asio::io_context> context) {
  try {
    const std::lock_guard lock(alone_lock_);
    // Joining finished threads here keeps alone_ from growing with every call.
    reap_finished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    AloneThread alone{context, finished, {}};
    // Reserving first keeps push_back from throwing after the thread has started, which would
    // destroy a joinable std::thread and terminate.
    alone_.reserve(alone_.size() + 1);
    alone.thread = std::thread([&log = log_, context = std::move(context), finished]() mutable {
      run_logging_failures(log, *context);
      // Drops this thread's reference before announcing the end, so a finished thread holds the
      // context no longer.
      context.reset();
      finished->store(true, std::memory_order_release);
    });
    alone_.push_back(std::move(alone));
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void Runtime::reap_finished() {
  std::erase_if(alone_, [](AloneThread& alone) {
    if (!alone.finished->load(std::memory_order_acquire)) return false;
    alone.thread.join();
    return true;
  });
}

void Runtime::shutdown() {
  // Dropping the guard lets run() return once idle, and stop() makes it return at once, leaving
  // queued handlers unrun.
  work_.reset();
  context_->stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  const std::lock_guard lock(alone_lock_);
  for (auto& alone : alone_) {
    // A context whose thread already let go of it may have expired; every thread is joined either
    // way.
    if (auto context = alone.context.lock()) context->stop();
    alone.thread.join();
  }
  alone_.clear();
}

// A second shutdown finds no workers and no alone threads left, so only the stop repeats.
Runtime::~Runtime() { shutdown(); }

}  // namespace tarnwick::tunnel

#pragma once
// The application's asynchronous runtime: a pool of worker threads for tasks (coroutines that
// never block), and two separate pools for blocking jobs, so a job that waits for seconds never
// holds up a task: one for the local work (the local request protocol, child processes), one for
// exchanges with remote servers. A remote server decides how long its exchanges wait, up to their
// whole time-out; on a pool of their own, however many it holds, the local jobs still find a
// thread (the service's status, which the page polls every 2 s).
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace tarnwick::webview {

class Runtime {
 public:
  Runtime();
  ~Runtime();  // waits for what is running; what is queued still runs first
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
  // Whether the calling thread is one of the runtime's own (a worker, a blocking or a remote one).
  bool owns_this_thread() {
    return workers_.get_executor().running_in_this_thread() ||
           blocking_.get_executor().running_in_this_thread() ||
           remote_.get_executor().running_in_this_thread();
  }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }
  asio::thread_pool::executor_type remote_executor() { return remote_.get_executor(); }

  // Starts `task` on the workers and forgets it: it runs to its end unless the process ends.
  void spawn(asio::awaitable<void> task) { asio::co_spawn(workers_, std::move(task), asio::detached); }

  // Awaitable run of `job` on a blocking worker: its value, or the text of what made it end
  // without one (an exception it threw, or the runtime stopping).
  template <class Job>
  static asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> blocking(
      asio::thread_pool::executor_type on, Job job) {
    using Value = std::invoke_result_t<Job&>;
    // co_spawn hands a default-constructed value to the completion when the job throws; the
    // optional keeps that requirement off Value.
    auto run = [job = std::move(job)]() mutable -> asio::awaitable<std::optional<Value>> {
      co_return std::optional<Value>(job());
    };
    try {
      std::optional<Value> value = co_await asio::co_spawn(on, std::move(run), asio::use_awaitable);
      if (!value) co_return std::unexpected(std::string("job ended without a result"));
      co_return std::move(*value);
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    } catch (...) {
      co_return std::unexpected(std::string("job ended without a result"));
    }
  }
  template <class Job>
  asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> blocking(Job job) {
    return blocking(blocking_executor(), std::move(job));
  }
  // The same for a job that waits on a remote server.
  template <class Job>
  asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> remote(Job job) {
    return blocking(remote_executor(), std::move(job));
  }

  // Runs `task` on the workers and waits on the calling thread for its value (never call it from
  // a worker thread). An exception of the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(workers_, std::move(task), asio::use_future).get();
  }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool remote_;
};

// Deletes a runtime. Its destructor waits for its threads, so on one of them it would wait for
// itself: a task that held the last reference ends there, and the deletion then moves to a thread
// of its own, which ends once the runtime's have.
struct RuntimeRelease {
  void operator()(Runtime* runtime) const;
};

}  // namespace tarnwick::webview

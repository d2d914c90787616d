#pragma once
// Runs one blocking API operation on an Asio executor and delivers its result to any completion
// token (a handler, asio::use_future, asio::use_awaitable), so a task on the application's
// runtime can await an operation without blocking the thread it was started on:
//
//   auto user = co_await api::run_async(pool.get_executor(),
//                                       [&client] { return client.me(); }, asio::use_awaitable);
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

namespace tarnwick::api {

template <class Executor, class Operation, class CompletionToken>
auto run_async(const Executor& executor, Operation operation, CompletionToken&& token) {
  using Result = std::invoke_result_t<Operation&>;
  return asio::async_initiate<CompletionToken, void(Result)>(
      [executor](auto handler, Operation op) {
        asio::post(executor, [handler = std::move(handler), op = std::move(op), executor]() mutable {
          Result result = op();
          // Complete on the handler's own executor, as Asio's composed operations do.
          auto target = asio::get_associated_executor(handler, executor);
          asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      token, std::move(operation));
}

}  // namespace tarnwick::api

#pragma once
// An application as the commands see it: a handle with managed state and a runtime, and calls
// made the way the framework makes them, each answer caught for the test.
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "client/commands/result.hpp"
#include "lib/webview/invocation.hpp"

namespace tarnwick::test {

struct Answer {
  bool ok = false;
  std::string payload;  // the result's JSON text, or the error text
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "resolved with " : "rejected with ") << a.payload;
}
inline Answer resolved(std::string json) { return {true, std::move(json)}; }
inline Answer rejected(std::string error) { return {false, std::move(error)}; }
inline Answer answer_of(const commands::CommandResult& result) {
  return result ? resolved(*result) : rejected(result.error());
}

struct Call {
  bool handled = false;
  std::shared_future<Answer> answer;
  bool answered() const { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The answer once it came, or nothing after `limit`.
  std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }
};

class TestApp {
 public:
  TestApp() = default;
  // The runtime is joined first, so no task still holds the app when it goes.
  ~TestApp() { app.core().runtime.reset(); }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  // Dispatches `name` with `args` through `handler`, as the framework does.
  template <class Handler>
  Call invoke(Handler handler, std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    Call call;
    call.answer = promise->get_future().share();
    webview::Invocation invocation{std::move(name), std::move(args),
                                   webview::Reply([promise](bool ok, std::string payload) {
                                     promise->set_value(Answer{ok, std::move(payload)});
                                   }),
                                   app};
    call.handled = handler(invocation);
    return call;
  }

  // Runs a command's task to its end.
  template <class T>
  T run(asio::awaitable<T> task) {
    return app.runtime().block_on(std::move(task));
  }

  webview::AppHandle app;
};

}  // namespace tarnwick::test

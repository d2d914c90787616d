#pragma once
// One call of a named command from the page, as the framework hands it to the application's
// command handler: the name, the JSON object of arguments, the reply channel and the application.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/webview/runtime.hpp"
#include "lib/webview/state.hpp"

namespace tarnwick::webview {

// Resolves or rejects the page's promise, exactly once. The sink is the framework's way back to
// the page and may be called from any thread; it receives either the result as JSON text or the
// error text (which reaches the page as a JSON string). A reply dropped unanswered answers nothing.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string payload)>;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // `json` is one compact JSON text: "null", "true", "{...}", "\"text\"".
  void resolve(std::string json) && { answer(true, std::move(json)); }
  void reject(std::string error) && { answer(false, std::move(error)); }

 private:
  void answer(bool ok, std::string payload) {
    Sink sink = std::exchange(sink_, nullptr);
    if (sink) sink(ok, std::move(payload));
  }
  Sink sink_;
};

// What every handler and command reaches of the running application: its managed state, its
// asynchronous runtime (made on first use) and its exit. Cheap to copy; all copies are one app.
class AppHandle {
 public:
  struct Core {
    ManagedState state;
    // Raises the framework's exit request with `code`; the exit handler runs before the end.
    std::function<void(int code)> request_exit;
    std::once_flag runtime_once;
    std::unique_ptr<Runtime, RuntimeRelease> runtime;
  };

  AppHandle() : core_(std::make_shared<Core>()) {}
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  ManagedState& state() const { return core_->state; }
  template <class T>
  T* try_state() const {
    return core_->state.template try_get<T>();
  }

  Runtime& runtime() const {
    std::call_once(core_->runtime_once, [this] { core_->runtime.reset(new Runtime()); });
    return *core_->runtime;
  }

  void exit(int code) const {
    if (core_->request_exit) core_->request_exit(code);
  }

  Core& core() const { return *core_; }

 private:
  std::shared_ptr<Core> core_;
};

struct Invocation {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  Reply reply;
  AppHandle app;
};

// Handles an invocation when it knows the name: it then takes the invocation over (moves from it)
// and answers it, now or later, and returns true. An unknown name is left untouched: false, and
// the framework answers "Command {} not found".
using InvokeHandler = std::function<bool(Invocation&)>;

// The framework's texts for arguments that cannot be read:
//   "invalid args `{key}` for command `{command}`: {cause}", where the cause is
//   "command {command} missing required key {key}" or a description of the wrong kind.
std::expected<std::string, std::string> string_arg(const Invocation& call, std::string_view key);
std::expected<bool, std::string> bool_arg(const Invocation& call, std::string_view key);

// The framework's text for a managed value a command needs and that is not registered.
std::string state_missing_text(std::string_view key, std::string_view command);

// The framework's text for a name no handler knows.
std::string not_found_text(std::string_view command);

}  // namespace tarnwick::webview

#pragma once
// The demo build's real client, started as the test's user in the pc namespace with the page
// driver's socket, and its page driven through tarnwick-page-drive. Killed if the test did not
// see it end.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/e2e/demo_system.hpp"

namespace tarnwick::e2e {

class ClientPage {
 public:
  ClientPage(const DemoSystem& system, const std::string& socket_name);
  ~ClientPage();
  ClientPage(const ClientPage&) = delete;
  ClientPage& operator=(const ClientPage&) = delete;

  bool started() const { return pid_ > 0; }
  // The client's own process (the namespace's entry and env replace themselves with it).
  pid_t pid() const { return pid_; }
  // Runs `script` (the body of an async function) in the page once: its value, or none with the
  // page's error text in `last_error()`.
  std::optional<nlohmann::json> run(const std::string& script);
  // Runs `script` again until its value is true, at most `seconds`.
  bool until(const std::string& script, int seconds = 30);
  const std::string& last_error() const { return last_error_; }
  // The exit code once the client ended within `timeout`, else none.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path drive_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string last_error_;
};

// A JavaScript string literal of `text`.
std::string js(const std::string& text);

}  // namespace tarnwick::e2e

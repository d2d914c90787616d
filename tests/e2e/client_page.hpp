#pragma once
// The demo build's real client, started as the test's user in the pc namespace with the page
// driver's socket, and its page driven through tarnwick-page-drive, along the demo's road or by
// scripts of the caller's own. Killed if the test did not see it end; its output is kept and
// printed when the test has failed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/e2e/demo_system.hpp"
#include "tests/support/child.hpp"
#include "tools/demo-road/road.hpp"

namespace tarnwick::e2e {

class ClientPage : public demo::RoadDriver {
 public:
  ClientPage(const DemoSystem& system, const std::string& socket_name);
  ~ClientPage() override;
  ClientPage(const ClientPage&) = delete;
  ClientPage& operator=(const ClientPage&) = delete;

  bool started() const { return client_.started(); }
  // The client's own process (the namespace's entry and env replace themselves with it).
  pid_t pid() const { return client_.pid(); }
  // Runs `script` (the body of an async function) in the page once: its value, or none with the
  // page's error text in `last_error()`.
  std::optional<nlohmann::json> run(const std::string& script) override;
  // Runs `script` again until its value is true, at most `seconds`.
  bool until(const std::string& script, int seconds = 30) override;
  // A ping from the pc to the VPN server's tunnel address.
  bool send_traffic() override;
  // A step of the demo's road with the system's account; true when its state came.
  bool take(const std::string& step);
  demo::Account account() const { return {system_.email(), system_.password()}; }
  // What the client wrote to its standard output and error so far.
  std::string output() const;
  const std::string& last_error() const { return last_error_; }
  // The exit code once the client ended within `timeout`, else none.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  const DemoSystem& system_;
  std::filesystem::path drive_;
  std::filesystem::path log_;
  std::filesystem::path socket_;
  test_support::Child client_;
  std::string last_error_;
};

// A JavaScript string literal of `text`.
std::string js(const std::string& text);

}  // namespace tarnwick::e2e

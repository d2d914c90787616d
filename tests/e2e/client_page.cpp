/*
 * Starts the client inside the pc namespace with its output sent to a log file, and drives its
 * page by running the page-drive tool against a socket of its own. The constructor takes the paths
 * of the drive tool, the log and the socket from the system's build and scratch folders. Each call
 * to run or until starts one drive process and keeps that process's text in last_error_ for the
 * caller's messages. The destructor stops the child before reading the log, so a failure dump
 * shows all the output written up to then.
 */
#include "tests/e2e/client_page.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::e2e {

// With sh -c, the first word after the script becomes $0 and the rest become "$@", so $0 is the
// log path and "$@" runs env, then ip netns exec, then the client.
ClientPage::ClientPage(const DemoSystem& system, const std::string& socket_name)
    : system_(system),
      drive_(system.build().bin / "tarnwick-page-drive"),
      log_(system.scratch() / (socket_name + ".log")),
      socket_(system.scratch() / socket_name) {
  // `ip netns exec` gives the client the namespace's hosts file (the web domain) and becomes it,
  // as the shell does that sends the output to the log.
  client_ = test_support::Child(
      test_support::spawn({"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log_.string(), "env",
                           "TARNWICK_PAGE_DRIVER_SOCKET=" + socket_.string(), "ip", "netns", "exec",
                           system.pc().name(), (system.build().bin / "tarnwick").string()}));
}

ClientPage::~ClientPage() {
  client_.stop();
  // HasFailure counts both fatal and nonfatal failures recorded so far in the running test.
  if (::testing::Test::HasFailure())
    std::cerr << "---- the client's output (" << log_.filename().string() << ")\n"
              << output() << "---- end of the client's output\n";
}

bool ClientPage::send_traffic() { return system_.ping_from_pc(kTunnelServer); }

bool ClientPage::take(const std::string& step) { return demo::take(*this, demo::road_step(step), account()); }

std::string ClientPage::output() const { return test_support::read_file(log_); }

std::optional<nlohmann::json> ClientPage::run(const std::string& script) {
  const auto result = test_support::run({drive_.string(), socket_.string(), script});
  if (result.exit_code != 0) {
    last_error_ = result.err;
    return std::nullopt;
  }
  // With exceptions off, bad input yields a discarded value instead of a throw, so empty output is
  // also reported as not JSON.
  auto value = nlohmann::json::parse(result.out, nullptr, false);
  if (value.is_discarded()) {
    last_error_ = "not JSON: " + result.out;
    return std::nullopt;
  }
  return value;
}

bool ClientPage::until(const std::string& script, int seconds) {
  const auto result =
      test_support::run({drive_.string(), "--until", std::to_string(seconds), socket_.string(), script});
  // Set on success too, from both streams, so after a true result last_error_ holds this run's
  // text and never an older error.
  last_error_ = result.err + result.out;
  return result.exit_code == 0;
}

std::optional<int> ClientPage::wait_exit(std::chrono::milliseconds timeout) {
  return client_.wait_for(timeout).transform(test_support::exit_code_of);
}

// Dumping a JSON string gives a quoted, escaped literal: the text a"b becomes "a\"b", quotes
// included, ready to splice into a script.
std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace tarnwick::e2e

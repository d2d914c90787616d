#pragma once
// The demo build the end-to-end test drives: its programs and the development keys it was
// configured with, read from its own CMake cache.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::e2e {

struct DemoBuild {
  std::filesystem::path bin;  // tarnwick, tarnwick-service, system32/, tarnwick-dev-api, tarnwick-page-drive
  std::filesystem::path pki;  // ca.pem, server.pem, server.key, update.key of the development keys
  std::string web_domain;     // the API's host name
  std::filesystem::path source;  // its checkout, whose tests/support lays out the demo system
};

// The build named by TARNWICK_DEMO_BUILD; none when the variable is unset. A build that lacks
// what the test needs is an error text.
std::optional<std::expected<DemoBuild, std::string>> demo_build_from_environment();

}  // namespace tarnwick::e2e

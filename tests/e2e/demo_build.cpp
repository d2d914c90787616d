/*
 * Finds the demo build through an environment variable, reads its settings from the build's CMake
 * cache, and then checks that each program, key and helper script the test uses exists on disk. An
 * unset variable gives no value, so the caller can skip the test. A build that is set but unusable
 * gives an error text.
 */
#include "tests/e2e/demo_build.hpp"

#include <cstdlib>
#include <fstream>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;

// The value of `name` in a CMakeCache.txt ("NAME:TYPE=value"), or "".
std::string cache_value(const fs::path& cache, const std::string& name) {
  std::ifstream in(cache);
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 matches only a prefix, and the required colon keeps NAME from matching a
    // longer key such as NAME_X.
    if (line.rfind(name + ":", 0) != 0) continue;
    const auto equals = line.find('=');
    // Splits at the first '=', so a value may itself contain '='; a matching line without '=' is
    // passed over and the search goes on.
    if (equals != std::string::npos) return line.substr(equals + 1);
  }
  return "";
}

}  // namespace

std::optional<std::expected<DemoBuild, std::string>> demo_build_from_environment() {
  const char* folder = std::getenv("TARNWICK_DEMO_BUILD");
  if (folder == nullptr) return std::nullopt;
  const fs::path root = folder;
  const fs::path cache = root / "CMakeCache.txt";
  if (!fs::exists(cache)) return std::unexpected("no CMakeCache.txt in " + root.string());
  // The pki folder is the CA bundle's parent: a bundle at /k/ca.pem gives /k, where the server key
  // and update key are then expected too.
  DemoBuild build{root / "bin", fs::path(cache_value(cache, "TARNWICK_CA_BUNDLE")).parent_path(),
                  cache_value(cache, "TARNWICK_WEB_DOMAIN"), cache_value(cache, "CMAKE_HOME_DIRECTORY")};
  if (cache_value(cache, "TARNWICK_PAGE_DRIVER") != "ON")
    return std::unexpected(root.string() + " has no page driver");
  if (build.web_domain.empty()) return std::unexpected(root.string() + " has no web domain");
  for (const fs::path& needed :
       {build.bin / "tarnwick", build.bin / "tarnwick-service", build.bin / "system32" / "sc",
        build.bin / "tarnwick-dev-api", build.bin / "tarnwick-page-drive", build.pki / "ca.pem",
        build.pki / "server.pem", build.pki / "server.key", build.pki / "update.key",
        build.source / "tests/support/veth-lan", build.source / "tests/support/sc-remove"}) {
    if (!fs::exists(needed)) return std::unexpected("the demo build lacks " + needed.string());
  }
  return build;
}

}  // namespace tarnwick::e2e

// A client reduced to the update installation: registers the updater facility as start-up does
// and runs install_update. A successful install ends this process with 0 from inside the
// command; anything it answers is printed and ends it with 1 (an error) or 3 (an answer).
//
//   updater_install_client <public key> <running version> <CA file> <max package bytes>
//                          <download time-out ms> <download stall seconds> <endpoint>...
//
// With TW_PROBE set it first opens that file without close-on-exec, so a test can see whether
// the installer inherited it; with TW_CLIENT_PID_FILE set it writes its process id there.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/commands/updates.hpp"
#include "lib/updater/updater.hpp"
#include "platform/paths/paths.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc < 7) {
    std::fputs(
        "usage: updater_install_client <pubkey> <version> <ca> <max bytes> <timeout ms> <stall s> "
        "<endpoint>...\n",
        stderr);
    return 2;
  }
  if (const char* probe = std::getenv("TW_PROBE")) {
    if (::open(probe, O_RDONLY) < 0) return 2;
  }
  if (const char* pid_file = std::getenv("TW_CLIENT_PID_FILE")) {
    std::ofstream(pid_file) << ::getpid() << "\n";
  }
  std::ifstream ca_file(argv[3]);
  std::stringstream ca;
  ca << ca_file.rdbuf();

  updater::Transport transport;
  transport.ca_pem = ca.str();
  transport.max_package_bytes = std::strtoull(argv[4], nullptr, 10);
  transport.download_timeout_ms = std::strtol(argv[5], nullptr, 10);
  transport.download_stall_seconds = std::strtol(argv[6], nullptr, 10);
  const updater::Settings settings{std::vector<std::string>(argv + 7, argv + argc), argv[1], "Tarnwick"};
  // The cache folder as the client takes it: from the environment read at its start.
  const updater::Configuration configuration{
      settings, argv[2], platform::places_from_environment().cache_home, std::move(transport)};
  webview::AppHandle app;

  const commands::CommandResult result = app.runtime().block_on(commands::install_update(app, configuration));
  std::fputs((result ? *result : result.error()).c_str(), stdout);
  return result ? 3 : 1;
}

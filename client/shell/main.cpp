// Start-up of the desktop client. With --install-service anywhere on the command line (the
// program's own path included) it only installs and starts the service, then ends.
#include <cstdio>
#include <string_view>

#include "client/service_link/service_start.hpp"
#include "client/shell/client.hpp"
#include "platform/paths/paths.hpp"

namespace {

bool wants_service_installation(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--install-service") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The one reading of the environment: everything below works in these places.
  const auto places = tarnwick::platform::places_from_environment();
  if (wants_service_installation(argc, argv)) {
    const auto installed = tarnwick::service_link::install_service(places);
    if (installed) return 0;
    std::fputs((installed.error() + "\n").c_str(), stderr);
    return 1;
  }
  // Windows would be asked here to drop an automatic-restart registration; this host keeps none.
  return tarnwick::shell::run_client(argc, argv, places);
}

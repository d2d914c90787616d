// A service for the `sc` stand-in's tests: it runs under the service manager, accepts the
// controls of the mask given as its first argument (a number), appends "<control> <event type>"
// for every control it receives to the file given as its second, and stops on a stop control.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/scm/service_dispatcher.hpp"
#include "platform/scm/service_status.hpp"

namespace scm = tarnwick::platform::scm;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::uint32_t accepted = 0;
  const std::string_view mask(argv[1]);
  if (std::from_chars(mask.data(), mask.data() + mask.size(), accepted).ec != std::errc()) return 2;
  const std::string record = argv[2];

  const auto dispatched = scm::start_service_ctrl_dispatcher("Recorder", [&](std::vector<std::string>) {
    std::atomic<bool> stop{false};
    const auto handle = scm::register_service_ctrl_handler(
        "Recorder", [&](std::uint32_t control, std::uint32_t event, const void*) {
          std::ofstream(record, std::ios::app) << control << ' ' << event << '\n';
          if (control == scm::kControlStop) stop = true;
          return std::uint32_t{0};
        });
    if (!handle) return;
    scm::ServiceStatus status;
    status.controls_accepted = accepted;
    status.current_state = scm::kServiceRunning;
    scm::set_service_status(*handle, status);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status.current_state = scm::kServiceStopped;
    scm::set_service_status(*handle, status);
  });
  if (!dispatched) std::fprintf(stderr, "Error: %s\n", dispatched.error().message.c_str());
  return dispatched ? 0 : 1;
}

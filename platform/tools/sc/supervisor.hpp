#pragma once
// The running side of this host's service manager. `sc start` leaves behind one supervisor
// process per running service, detached from its caller: it starts the service program with the
// control channel, records the status reports, relays controls from later `sc` runs, sends the
// power events of the machine's sleeps and wakes (power_watch.hpp), and records the final state
// when the program ends.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/scm/service_registry.hpp"

namespace tarnwick::sc {

struct Outcome {
  std::uint32_t code = 0;  // a Windows error code; 0 for success
  platform::scm::CurrentStatus current;
};

// The folder of a service that is to be started: its path with every link resolved and checked to
// be root's alone, and that folder opened. The supervisor reaches every record through `fd`; the
// path serves only to remove the folder once a service marked for deletion has stopped.
struct ServiceFolder {
  std::filesystem::path path;
  int fd = -1;
};

// Starts the service and returns once its dispatcher has connected (or the start failed).
Outcome start_service(const platform::scm::ServiceConfig& config, const ServiceFolder& folder,
                      const std::vector<std::string>& arguments);

// Delivers one control through the supervisor of the service whose folder is open as `dir_fd`,
// and returns the handler's answer.
Outcome send_control(int dir_fd, std::uint32_t control, std::uint32_t event_type);

// The status as the manager knows it, running or not.
platform::scm::CurrentStatus query_status(int dir_fd);

}  // namespace tarnwick::sc

#pragma once
// The service side of the service manager: what a service program calls to run under it. The
// manager starts the program with a control channel; without one the dispatcher cannot connect.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scm/service_status.hpp"

namespace tarnwick::platform::scm {

using ServiceMain = std::function<void(std::vector<std::string> arguments)>;
// control, event type, event data (none is carried on this host: always nullptr).
using ControlHandler = std::function<std::uint32_t(std::uint32_t, std::uint32_t, const void*)>;

struct DispatchError {
  std::uint32_t code;
  std::string message;  // the system's description with the code, e.g. "… (os error 1063)"
};

// Connects to the manager, runs `service_main` for `service_name` on a thread of its own, and
// delivers the manager's controls to the registered handler on the calling thread. Returns once
// the service routine has returned. Fails with 1063 when the process has no control channel.
std::expected<void, DispatchError> start_service_ctrl_dispatcher(std::string_view service_name,
                                                                 ServiceMain service_main);

// Registers the control handler of the running service; the handle is what status reports go
// through. Fails (with a Windows error code) outside a dispatched service routine.
struct StatusHandle {
  std::uint64_t value = 0;
};
std::expected<StatusHandle, std::uint32_t> register_service_ctrl_handler(std::string_view service_name,
                                                                         ControlHandler handler);

// Sends a status report to the manager; false when it could not be delivered.
bool set_service_status(StatusHandle handle, const ServiceStatus& status);

}  // namespace tarnwick::platform::scm

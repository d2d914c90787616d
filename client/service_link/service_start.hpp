#pragma once
// Getting the service running from the unprivileged client: check its port and have the service
// manager start it, install it (elevated), and start the client again elevated to install it.
#include <expected>
#include <string>

#include "platform/paths/paths.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::service_link {

inline constexpr const char* kServiceDisplayName = "Tarnwick Service";
// The service program beside the client program (Windows adds .exe; this host has no extension).
inline constexpr const char* kServiceProgram = "tarnwick-service";

// True when the service's port takes a connection, at once or within 8 s after `sc start`;
// logs its three lines to the service log on the way. `sc` and the service log are those of
// `places`. Blocking, never fails otherwise. When it
// gives up and the last probe found the port held by another account, `unreachable_cause` (if
// given) is set to that text.
bool ensure_service(const platform::Places& places, std::string* unreachable_cause = nullptr);

// Registers the service program that lies beside this program (start on demand) and starts it,
// with the `sc` of `places`.
// An existing registration is kept. Stops at the first failure with its text; a program path
// holding a double quote is refused before `sc` runs.
std::expected<void, std::string> install_service(const platform::Places& places);

// Starts this program again elevated with --install-service through powershell's Start-Process
// -Verb RunAs (the powershell of `places`) and returns at once; fails when this program's path is unknown or
// powershell cannot be started.
std::expected<void, std::string> relaunch_elevated(const platform::Places& places);

}  // namespace tarnwick::service_link

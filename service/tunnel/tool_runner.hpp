#pragma once
// The one way the service starts a system tool: no console, no standard input, both outputs
// captured, and never more than 20 seconds of waiting. A tool that hangs is abandoned, not killed.
// Tools are looked up only in folders that no other user can write (platform::find_trusted_program):
// the service runs them with its own rights. The system folder, the search path and the tool's
// environment are those of the Places handed in, never the service's live environment.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths/paths.hpp"
#include "service/log/service_log.hpp"

namespace tarnwick::tunnel {

inline constexpr std::chrono::seconds kCommandTimeLimit{20};
inline constexpr std::size_t kCommandThreadStackBytes = 65'536;

struct CommandOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Finished run (whatever its exit code) or "{program} : {cause}", the cause saying why it did not
// finish: the system's text when the tool cannot be started, the refusal of a system folder that
// others can write, the time limit, or no thread for it.
std::expected<CommandOutput, std::string> run_command(const platform::Places& places,
                                                      std::string_view program,
                                                      const std::vector<std::string>& args);

// Logs "netsh {args}" to `log` first; a non-zero exit becomes "netsh {args} : {stderr} {stdout}".
std::expected<void, std::string> netsh(const platform::Places& places, const service_log::Log& log,
                                       const std::vector<std::string>& args);

// Alias of the interface of the lowest-metric IPv4 default route, asked of PowerShell.
std::optional<std::string> default_route_interface(const platform::Places& places);

// Succeeds when a route to `prefix` exists on the adapter "Tarnwick".
std::expected<void, std::string> route_present(const platform::Places& places, std::string_view prefix);

// Tool output as text: invalid UTF-8 sequences become U+FFFD, then white space is trimmed.
std::string decode_output(std::string_view bytes);

namespace detail {
// run_command with another limit; only tests use it, so they need not wait 20 seconds.
std::expected<CommandOutput, std::string> run_command_within(const platform::Places& places,
                                                             std::string_view program,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace tarnwick::tunnel

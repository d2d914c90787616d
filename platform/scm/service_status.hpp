#pragma once
// A service's status as the service reports it and the service manager keeps it, with the
// Windows values of its fields, and the control codes a service handler receives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform::scm {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

// The Win32 exit code of a service that stopped for a reason of its own, which its service-specific
// exit code then names (ERROR_SERVICE_SPECIFIC_ERROR).
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kControlPreshutdown = 15;

// Power-event types delivered with kControlPowerEvent.
inline constexpr std::uint32_t kPbtApmQuerySuspend = 0;
inline constexpr std::uint32_t kPbtApmQuerySuspendFailed = 2;
inline constexpr std::uint32_t kPbtApmSuspend = 4;
inline constexpr std::uint32_t kPbtApmResumeCritical = 6;
inline constexpr std::uint32_t kPbtApmResumeSuspend = 7;
inline constexpr std::uint32_t kPbtApmBatteryLow = 9;
inline constexpr std::uint32_t kPbtApmPowerStatusChange = 10;
inline constexpr std::uint32_t kPbtApmOemEvent = 11;
inline constexpr std::uint32_t kPbtApmResumeAutomatic = 18;
inline constexpr std::uint32_t kPbtPowerSettingChange = 0x8013;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// Seven decimal numbers separated by spaces, in the field order above.
std::string format_status(const ServiceStatus& status);
std::optional<ServiceStatus> parse_status(std::string_view text);

}  // namespace tarnwick::platform::scm

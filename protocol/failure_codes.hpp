#pragma once
// The bare upper-case codes that go to the page instead of a sentence, for it to translate. Each
// is written here only; everything that sends or tells one apart names it from here.
#include <string_view>

namespace tarnwick::failure {

// The service: the request's token did not match, or the tunnel in the slot is another user's.
inline constexpr std::string_view kAuthFailed = "AUTH_FAILED";
// The service: the tunnel lock was not obtained within the request's deadline.
inline constexpr std::string_view kServiceBusy = "SERVICE_BUSY";
// The tunnel start: the VPN server never answered the handshake.
inline constexpr std::string_view kNoHandshake = "NO_HANDSHAKE";
// The request client: no service took the connection before the time-out, so none is running.
inline constexpr std::string_view kServiceUnavailable = "SERVICE_UNAVAILABLE";
// The request client: the service took the connection but its reply did not come in time.
inline constexpr std::string_view kServiceTimeout = "SERVICE_TIMEOUT";
// The connect command: the service is missing, and the page offers to install it.
inline constexpr std::string_view kServiceRequired = "SERVICE_REQUIRED";
// The API client: no reply came from the account server.
inline constexpr std::string_view kNetworkError = "NETWORK_ERROR";

}  // namespace tarnwick::failure

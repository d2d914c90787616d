#pragma once
// The client's side of the local request protocol: one blocking request and its reply, and the
// request token file that authenticates the client to the service.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "client/service_link/endpoint.hpp"
#include "platform/paths/paths.hpp"
#include "protocol/failure_codes.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::service_link {

// Longest reply line read; the service's replies are below 200 bytes.
inline constexpr std::size_t kMaxReplyLine = 64 * 1024;

// Where the service reads this account's token (request_token_file of protocol/profile.hpp, in the
// users folder of `places`), whatever APPDATA says; for an account the user database does not
// know, the relative path Tarnwick/ipc_token under the current folder.
std::filesystem::path token_file_path(const platform::Places& places);

// The file's text trimmed of white space at both ends, or "jeton IPC : {}" with the system's
// reason (missing, not readable, not UTF-8, or access denied for a file the service would refuse:
// see platform's read_own_file).
std::expected<std::string, std::string> read_token(const std::filesystem::path& path);

// A token of 64 characters that can be read back from `path`, else a new one written there and
// handed to `icacls` (looked up in `places`); when neither works, the error of a last read_token.
std::expected<std::string, std::string> ensure_token(const platform::Places& places,
                                                     const std::filesystem::path& path);

// Appends each byte as two lower-case hexadecimal digits.
void to_hex(std::span<const std::byte> bytes, std::string& out);

// One attempt of at most `attempt` to reach the service at `endpoint`: a connection whose server
// side root owns, the service's account. Anyone else listening on the port is no service: not a
// byte goes to it, and the attempt fails as a refused one does, taking its whole time.
// The cause of such an attempt.
inline constexpr std::string_view kPortOfAnotherAccount = "le port du service est tenu par un autre compte";
std::expected<platform::Descriptor, std::string> connect_to_service(const sockaddr_in& endpoint,
                                                                    std::chrono::milliseconds attempt);

// Sends `request` to the service over one new connection and reads its one reply line, with the
// token of the account in `places`. Blocking:
// connects until `timeout` has passed, then waits at most `timeout` for each byte of the reply.
// Fails with failure::kServiceUnavailable when no service took the connection in time (so none
// is running), with failure::kServiceTimeout when the reply did not come in time, and otherwise
// with a text naming the step that failed (token, address, read time-out, sending,
// reading, the reply) and its cause. With failure::kServiceUnavailable, `unreachable_cause` (if
// given) is set to kPortOfAnotherAccount when the last attempt found the port held by another
// account, which the code alone does not say.
std::expected<request_protocol::Response, std::string> send_request(const platform::Places& places,
                                                                    const request_protocol::Request& request,
                                                                    std::chrono::nanoseconds timeout,
                                                                    std::string* unreachable_cause = nullptr);

}  // namespace tarnwick::service_link

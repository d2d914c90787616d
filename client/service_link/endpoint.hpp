#pragma once
// The client's way to the service's request port: the fixed address and one bounded connection
// attempt, shared by the request client and the service check.
#include <netinet/in.h>

#include <chrono>
#include <expected>
#include <string>

#include "platform/files/descriptor.hpp"

namespace tarnwick::service_link {

// The service's address, 127.0.0.1:48921, as a socket address; the error is the parser's reason.
std::expected<sockaddr_in, std::string> service_endpoint();

// One TCP connection attempt to `endpoint` that lasts at most `attempt`; the connected socket is
// in blocking mode. A failed attempt always takes its whole time, even when the connection was
// refused at once: Windows spends that time retrying a refused loopback connection, and every
// caller paces its retries by the attempt's length.
std::expected<platform::Descriptor, std::string> connect_attempt(const sockaddr_in& endpoint,
                                                                 std::chrono::milliseconds attempt);

}  // namespace tarnwick::service_link

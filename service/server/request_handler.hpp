#pragma once
// What the service answers to one request: parsing, the token check, the tunnel's owner, and
// Connect / Disconnect / Status carried out on the one tunnel under the tunnel lock. A function
// of the request and the tunnel it acts on alone: no socket, no thread of its own.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "protocol/protocol.hpp"
#include "service/server/tunnel_keeper.hpp"

namespace tarnwick::service {

inline constexpr std::chrono::milliseconds kConnectLockDeadline{8000};
inline constexpr std::chrono::milliseconds kDisconnectLockDeadline{4000};
inline constexpr std::chrono::milliseconds kStatusLockDeadline{2500};

// The reply line to one request line (without its line feed) of `caller`, the user behind the
// connection; a line longer than kMaxRequestLine is refused as invalid. The token is the one
// of `caller`; without one the request is refused with AUTH_FAILED. The tunnel belongs to the
// user whose Connect built it: while it stands, every request of another user is refused with
// AUTH_FAILED too, and changes nothing. Empty when not even a refusal can be written (out of
// memory before any tunnel work): the connection then closes without a reply.
std::string answer(std::string line, std::optional<uid_t> caller, TunnelKeeper& tunnel);

// The reply line to a parsed envelope of `caller`, as answer() gives it.
std::string handle(request_protocol::RequestEnvelope envelope, std::optional<uid_t> caller,
                   TunnelKeeper& tunnel);

}  // namespace tarnwick::service

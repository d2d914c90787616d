#pragma once
// Who is at the other end of a loopback TCP connection, as the kernel's socket diagnostics report
// it for the connection's two addresses and ports: for the server, the owner of the client's own
// socket; for the client, the owner of the server that took the connection.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::platform {

// The uids that own the peer sockets of a burst of accepted IPv4 connections, one per descriptor
// in the same order, looked up in the network namespace of the calling thread: the exact question
// for each connection's two addresses and ports, all sent to the kernel in one message. An owner
// is missing where the peer socket cannot be found (gone, reset, or no longer a full socket) or
// the kernel cannot be asked. At most kMaxOwnerBurst descriptors; none are looked up past it.
std::vector<std::optional<uid_t>> connection_owners(std::span<const int> fds);
inline constexpr std::size_t kMaxOwnerBurst = 64;

// The uid behind the server side of the client's IPv4 connection `fd`, in the network namespace
// of the calling thread: the owner of the listening socket on the far address and port, which
// must also own the far end of this very connection. Both are asked, as neither alone tells: the
// far end of a connection nobody has accepted yet may be reported as root's, and the listener
// may have changed hands since the connection was made. Nothing unless both are found and agree.
std::optional<uid_t> server_owner(int fd);

}  // namespace tarnwick::platform

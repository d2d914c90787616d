#pragma once
// Who is behind an accepted loopback TCP connection: the owner of the client's own socket, as the
// kernel's socket diagnostics report it for the connection's two addresses and ports.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::ipc {

// The uids that own the peer sockets of a burst of accepted IPv4 connections, one per descriptor
// in the same order, looked up in the network namespace of the calling thread: the exact question
// for each connection's two addresses and ports, all sent to the kernel in one message. An owner
// is missing where the peer socket cannot be found (gone, reset, or no longer a full socket) or
// the kernel cannot be asked. At most kMaxOwnerBurst descriptors; none are looked up past it.
std::vector<std::optional<uid_t>> connection_owners(std::span<const int> fds);
inline constexpr std::size_t kMaxOwnerBurst = 64;

}  // namespace tarnwick::ipc

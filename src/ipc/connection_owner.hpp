#pragma once
// Who is behind an accepted loopback TCP connection: the owner of the client's own socket, as the
// kernel's socket diagnostics report it for the connection's two addresses and ports.
#include <sys/types.h>

#include <optional>

namespace tarnwick::ipc {

// The uid that owns the peer socket of the accepted IPv4 connection `fd`, looked up in the
// network namespace of the calling thread; nothing when the peer socket cannot be found (gone,
// reset, or no longer a full socket) or the kernel cannot be asked.
std::optional<uid_t> connection_owner(int fd);

}  // namespace tarnwick::ipc

#pragma once
// The network around the tunnel's adapter: what an earlier run of the service left behind.

namespace tarnwick::tunnel {

// Removes the full-tunnel routes left on the adapter "Tarnwick" and a leftover adapter of that
// name. Never fails; reports through the service log only.
void cleanup_orphans();

}  // namespace tarnwick::tunnel

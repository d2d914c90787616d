#include "src/tunnel/network.hpp"

namespace tarnwick::tunnel {

// Placeholder until the network configuration (routes, adapter removal through the TUN stand-in)
// is part of this build: there is nothing this build could have left behind, so nothing is
// removed and, deliberately, nothing is logged as if it had been.
void cleanup_orphans() {}

}  // namespace tarnwick::tunnel

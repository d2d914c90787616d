#pragma once
// The windowed client: the application assembled, its context built on a thread of its own, the
// event loop run on the calling thread until the client ends.
#include "platform/paths/paths.hpp"

namespace tarnwick::shell {

// Returns the process's exit code: 0 after a quit or a second launch handed to the running
// instance, 101 when the context or the application cannot be built. Every part of the client
// works in `places`.
int run_client(int argc, char** argv, const platform::Places& places);

}  // namespace tarnwick::shell

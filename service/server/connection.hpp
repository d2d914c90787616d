#pragma once
// The line I/O of one accepted connection: its request line in, its reply line out, and nothing
// else of it is looked at.
#include <chrono>
#include <functional>
#include <string>

namespace tarnwick::service {

// Serves the connection `fd` and closes it, however it ends: reads the request line within
// `read_timeout`, writes what `answer` gives for it, and drains what a client that sent too much
// still sends. A connection that fails, times out, or whose wait `cut` ends (a descriptor that
// becomes readable; -1 for none) is closed without a reply, as is one `answer` gives nothing for.
void serve_connection(int fd, std::chrono::milliseconds read_timeout, int cut,
                      const std::function<std::string(std::string line)>& answer);

}  // namespace tarnwick::service

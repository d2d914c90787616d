#pragma once
// One line of the local request protocol off a stream socket, as the service reads a request and
// the client its reply.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace tarnwick::ipc {

enum class LineFault { too_long, timed_out, failed };

struct LineError {
  LineFault fault;
  int error = 0;  // the errno of a failed read
};

// Appends to `line` the bytes up to the first line feed, which is not kept; the end of the stream
// also ends the line, an empty one included. Each side reads one line per connection, so what
// came after the line feed in the same read is dropped. A line longer than
// `max_line` bytes fails as too_long once max_line + 1 of its bytes are in `line`, with no more
// read. With a deadline the whole line must have come by then however it trickles, whatever the
// socket's own time-out; without one, each read waits as long as the socket's receive time-out
// lets it. Out of memory fails with ENOMEM; nothing is thrown.
std::expected<void, LineError> read_line(
    int fd, std::string& line, std::size_t max_line,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace tarnwick::ipc

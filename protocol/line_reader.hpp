#pragma once
// One line of the local request protocol off a stream socket, as the service reads a request and
// the client its reply.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace tarnwick::request_protocol {

enum class LineFault { too_long, timed_out, failed };

struct LineError {
  LineFault fault;
  int error = 0;  // the errno of a failed read
};

// How long a line may take, whatever the socket's own time-out, and however many signals
// interrupt the wait: a signal never gives a wait more time.
// The service's bound: the whole line by the deadline, however it trickles, or until `cut`, a
// descriptor that becomes readable when the service stops (-1: none), ends the wait as if the
// deadline had come.
struct WholeLineBy {
  std::chrono::steady_clock::time_point deadline;
  int cut = -1;
};
// The client's: each read within the time-out, which only a read that brings bytes starts afresh.
struct EachReadWithin {
  std::chrono::nanoseconds timeout;
};

// Appends to `line` the bytes up to the first line feed, which is not kept; the end of the stream
// also ends the line, an empty one included. Each side reads one line per connection, so what
// came after the line feed in the same read is dropped. A line longer than
// `max_line` bytes fails as too_long once max_line + 1 of its bytes are in `line`, with no more
// read; a wait past its bound fails as timed_out. Out of memory fails with ENOMEM; nothing is
// thrown.
std::expected<void, LineError> read_line(int fd, std::string& line, std::size_t max_line, WholeLineBy bound);
std::expected<void, LineError> read_line(int fd, std::string& line, std::size_t max_line,
                                         EachReadWithin bound);

}  // namespace tarnwick::request_protocol

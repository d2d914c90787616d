/*
 * Serves a loopback listener on one background thread, one connection at a time: serve polls and
 * accepts, then answer reads a single line byte by byte and replies as the mode says. The 50 ms
 * poll time-out lets both loops see the stop request, so the destructor can join. Each request
 * line and the probe count before it are stored together under the mutex that the getters lock.
 */
#include "tests/client/service_link/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/wait.hpp"

namespace tarnwick::test {
namespace {

// Waits up to 50 ms for `fd` to be readable; false on time-out, so callers can look at `stop`.
bool readable(int fd) { return test_support::readable(fd, 50); }

}  // namespace

FakeService::FakeService(std::string reply, Mode mode) : reply_(std::move(reply)), mode_(mode) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(48921);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed bind or listen, listener_ stays -1, so ok() is false and no thread starts.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

FakeService::~FakeService() {
  if (thread_.joinable()) {
    // The thread is stopped and joined before the listener is closed, because serve still polls
    // that descriptor.
    thread_.request_stop();
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
}

std::vector<std::string> FakeService::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<int> FakeService::probes_before_lines() const {
  std::lock_guard lock(mutex_);
  return probes_before_lines_;
}

void FakeService::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!readable(listener_)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd, stop);
    ::close(fd);
  }
}

void FakeService::answer(int fd, std::stop_token stop) {
  std::string line;
  for (bool more = true; more && !stop.stop_requested();) {
    if (!readable(fd)) continue;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    // End of stream or an error ends the line, so text sent without a line feed is still recorded
    // as it came.
    if (n <= 0) break;
    line.push_back(byte);
    more = byte != '\n';
  }
  if (line.empty()) {
    ++probes_;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    // Taken in the same locked step as the line: two probes and then a request record 2.
    probes_before_lines_.push_back(probes_);
  }
  switch (mode_) {
    case Mode::reply: ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL); break;
    case Mode::silent:
      // Until the client closes its side (its receive time-out) or the test ends.
      while (!stop.stop_requested()) {
        if (!readable(fd)) continue;
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) <= 0) break;
      }
      break;
    case Mode::close: break;
  }
}

}  // namespace tarnwick::test

#include "tests/support/child.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "tests/support/wait.hpp"

namespace tarnwick::test_support {

Child::Ending Child::by_signal(int signum) {
  // Never a pid of 0 or below: kill would take them for a process group or for every process.
  return [signum](pid_t pid) {
    if (pid > 0) ::kill(pid, signum);
  };
}

Child::Child(pid_t pid, Ending ending) : pid_(pid > 0 ? pid : -1), ending_(std::move(ending)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ending_(std::move(other.ending_)),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    ending_ = std::move(other.ending_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

bool Child::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) status_ = status;
  return status_.has_value();
}

bool Child::running() { return started() && !reap(false); }

std::optional<int> Child::wait_for(std::chrono::milliseconds bound) {
  eventually([this] { return reap(false); }, bound);
  return status_;
}

std::optional<int> Child::wait() {
  reap(true);
  return status_;
}

std::optional<int> Child::stop() {
  if (running() && ending_) ending_(pid_);
  return wait();
}

std::optional<int> Child::stop_with(int signum) {
  if (running()) ::kill(pid_, signum);
  return wait();
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace tarnwick::test_support

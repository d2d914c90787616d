#include "tests/support/users.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tests/support/loopback.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::test_support {
namespace {

// In the child only: system calls, no allocation. Returns false if any step failed.
bool become(uid_t uid, gid_t gid, int netns_fd) {
  if (::setns(netns_fd, CLONE_NEWNET) != 0) return false;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
    return false;
  return ::getuid() == uid && ::geteuid() == uid;
}

// In the child only. It never execs, so close-on-exec does not apply: without this it would hold
// whatever another thread of the test had open at the fork (another exchange's pipe, whose reader
// then never sees its end, or a test's sockets) for as long as it lives.
void close_inherited(int keep_a, int keep_b) {
  const int low = std::min(keep_a, keep_b);
  const int high = std::max(keep_a, keep_b);
  unsigned next = 3;
  for (const int keep : {low, high}) {
    if (keep < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep) > next) ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(next, ~0U, 0);
}

// In the parent: everything the child writes to `out` until it closes it, within `timeout`, then
// the child reaped (killed first when it was late). Nothing unless it ended on its own with 0.
std::optional<std::string> collect(pid_t child, int out, std::chrono::milliseconds timeout) {
  std::string reply;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(out, static_cast<int>(left.count()))) break;
    char buffer[4096];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out);
  if (!complete) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return reply;
}

// Runs `body` in a child that has become `uid`/`gid` inside `netns_fd`, with the write end of a
// pipe; what it writes there within `timeout` is the answer, and the status `body` returns the
// child's exit status (0 for an answer that counts).
template <typename Body>
std::optional<std::string> in_child_as(uid_t uid, gid_t gid, int netns_fd, std::chrono::milliseconds timeout,
                                       const Body& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    if (!become(uid, gid, netns_fd)) ::_exit(2);
    close_inherited(out[1], out[1]);
    ::_exit(body(out[1]));
  }
  ::close(out[1]);
  return collect(child, out[0], timeout);
}

}  // namespace

ScopedUser::ScopedUser(const std::string& tag) {
  static int counter = 0;
  name_ = "tw" + tag + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
  // useradd takes the account files' lock; another test may hold it a moment.
  made_ = eventually(
      [&] {
        return run({"useradd", "--no-create-home", "--no-user-group", "--gid", "nogroup", "--shell",
                    "/usr/sbin/nologin", name_})
                   .exit_code == 0;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  if (!made_) return;
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

ScopedUser::~ScopedUser() {
  if (!made_) return;
  eventually(
      [&] {
        return run({"userdel", name_}).exit_code == 0;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
}

std::optional<std::string> exchange_as(uid_t uid, gid_t gid, int netns_fd, std::uint16_t port,
                                       const std::string& line, std::chrono::milliseconds timeout) {
  return in_child_as(uid, gid, netns_fd, timeout, [&](int out) {
    // No receive time-out of its own: the parent bounds the whole exchange.
    const int fd = connect_loopback(port, 0);
    if (fd < 0) return 3;
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      if (::write(out, buffer, static_cast<std::size_t>(n)) != n) return 4;
    }
    return 0;
  });
}

std::optional<std::string> answer_as(uid_t uid, gid_t gid, int netns_fd,
                                     const std::function<std::string()>& work,
                                     std::chrono::milliseconds timeout) {
  return in_child_as(uid, gid, netns_fd, timeout, [&](int out) {
    const std::string answer = work();
    return ::write(out, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 4;
  });
}

HeldConnections::HeldConnections(uid_t uid, gid_t gid, int netns_fd, std::uint16_t port, int count) {
  int report[2];
  int control[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    int got = 0;
    const bool became = become(uid, gid, netns_fd);
    close_inherited(report[1], control[0]);
    if (became) {
      for (int i = 0; i < count; ++i) {
        if (connect_loopback(port, 0) >= 0) ++got;
      }
    }
    if (::write(report[1], &got, sizeof got) != sizeof got) ::_exit(1);
    char byte;
    while (::read(control[0], &byte, 1) < 0) {
    }
    ::_exit(0);  // the connections close with the process
  }
  ::close(report[1]);
  ::close(control[0]);
  control_ = control[1];
  // It lets its connections go and ends once the control pipe closes.
  child_ = Child(pid, [this](pid_t) { release(); });
  if (child_.started()) {
    pollfd ready{report[0], POLLIN, 0};
    int got = 0;
    if (::poll(&ready, 1, 30'000) > 0 && ::read(report[0], &got, sizeof got) == sizeof got) held_ = got;
  }
  ::close(report[0]);
}

HeldConnections::~HeldConnections() {
  child_.stop();
  release();
}

void HeldConnections::release() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
}

}  // namespace tarnwick::test_support

#include "tests/service/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarnwick::test {
namespace {

std::atomic<int> g_counter{0};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// fork + (setns) + exec; only system calls between fork and exec, as the test is threaded.
RunResult run_in(int ns_fd, const std::vector<std::string>& argv, bool capture, pid_t* started) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (capture && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) return {};
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(capture ? out[1] : null_fd, 1);
    ::dup2(capture ? err[1] : null_fd, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(null_fd);
  RunResult result;
  if (!capture) {
    *started = pid;
    return result;
  }
  ::close(out[1]);
  ::close(err[1]);
  std::thread err_reader([&] { result.err = read_all(err[0]); });
  result.out = read_all(out[0]);
  err_reader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

// The pid alone is not unique: tests of other sandboxes may share this host's namespace names.
std::string unique_name() {
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", random());
  return "tw-spine-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++) + "-" + suffix;
}

Netns::Netns() : name_(unique_name()) {
  if (run_here({"/usr/sbin/ip", "netns", "add", name_}).exit_code != 0) return;
  if (run_here({"/usr/sbin/ip", "-n", name_, "link", "set", "lo", "up"}).exit_code != 0) return;
  fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
}

Netns::~Netns() {
  // Everything that runs in the namespace goes with it: services, their supervisors.
  for (int round = 0; round < 3; ++round) {
    const auto pids = run_here({"/usr/sbin/ip", "netns", "pids", name_}).out;
    if (pids.empty()) break;
    std::istringstream list(pids);
    for (long pid = 0; list >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd_ >= 0) ::close(fd_);
  run_here({"/usr/sbin/ip", "netns", "delete", name_});
}

pid_t Netns::spawn(const std::vector<std::string>& argv) const {
  pid_t pid = -1;
  run_in(fd_, argv, false, &pid);
  return pid;
}

RunResult Netns::run(const std::vector<std::string>& argv) const { return run_in(fd_, argv, true, nullptr); }

int Netns::connect_loopback(std::uint16_t port) const {
  int fd = -1;
  // A socket belongs to the namespace of the thread that creates it.
  std::thread([&] {
    if (::setns(fd_, CLONE_NEWNET) != 0) return;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

RunResult run_here(const std::vector<std::string>& argv) { return run_in(-1, argv, true, nullptr); }

}  // namespace tarnwick::test

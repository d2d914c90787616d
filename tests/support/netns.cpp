#include "tests/support/netns.hpp"

#include "tests/support/loopback.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tarnwick::test_support {
namespace {

std::atomic<int> g_counter{0};

bool write_sysctl(const char* file, const char* value) {
  std::ofstream out(file);
  out << value;
  return static_cast<bool>(out.flush());
}

std::string random_hex(std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  while (out.size() < count)
    for (unsigned value = random(), n = 0; n < 8 && out.size() < count; value >>= 4, ++n)
      out += digits[value & 0xF];
  return out;
}

}  // namespace

std::string unique_name(const std::string& tag) {
  return "tw-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++) + "-" +
         random_hex(8);
}

std::string unique_device_name(const std::string& tag) {
  // Linux allows 15 characters; 40 random bits or more keep two live names apart.
  const std::string head = "tw" + tag.substr(0, 3);
  return head + random_hex(15 - head.size());
}

Netns::Netns(const std::string& tag) : name_(unique_name(tag)) {
  if (auto why = make()) {
    error_ = *why;
    std::fprintf(stderr, "network namespace %s not made: %s\n", name_.c_str(), why->c_str());
  }
}

std::optional<std::string> Netns::make() {
  const std::vector<std::string> add = {"ip", "netns", "add", name_};
  if (const auto added = test_support::run(add); added.exit_code != 0) return describe_failure(add, added);
  made_ = true;
  fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return "open /run/netns/" + name_ + ": " + std::strerror(errno);
  const std::vector<std::string> up = {"ip", "-n", name_, "link", "set", "lo", "up"};
  if (const auto raised = test_support::run(up); raised.exit_code != 0) {
    ::close(fd_);
    fd_ = -1;
    return describe_failure(up, raised);
  }
  return std::nullopt;
}

Netns::~Netns() {
  if (!made_) return;
  // Everything that runs in the namespace goes with it: services, their supervisors. The test's
  // own process is listed too when its main thread stepped in; it is the one that stays.
  for (int round = 0; round < 3; ++round) {
    const auto pids = test_support::run({"ip", "netns", "pids", name_}).out;
    std::istringstream list(pids);
    bool others = false;
    for (long pid = 0; list >> pid;) {
      if (static_cast<pid_t>(pid) == ::getpid()) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      others = true;
    }
    if (!others) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd_ >= 0) ::close(fd_);
  test_support::run({"ip", "netns", "delete", name_});
  // A resolver file that a tool wrote for the namespace goes too.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path("/etc/netns") / name_, ignored);
}

RunResult Netns::run(const std::vector<std::string>& argv) const { return test_support::run(argv, fd_); }

pid_t Netns::spawn(const std::vector<std::string>& argv, int* stdout_fd) const {
  return test_support::spawn(argv, fd_, stdout_fd);
}

bool Netns::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run(argv).exit_code == 0;
}

std::string Netns::ruleset() const {
  const auto listed = run({"nft", "list", "ruleset"});
  return listed.out + listed.err;
}

int Netns::connect_loopback(std::uint16_t port, int receive_timeout_seconds) const {
  // A socket belongs to the namespace of the thread that creates it.
  return inside([&] { return test_support::connect_loopback(port, receive_timeout_seconds); });
}

std::string Netns::exchange(std::uint16_t port, const std::string& line, int receive_timeout_seconds) const {
  const int fd = connect_loopback(port, receive_timeout_seconds);
  if (fd < 0) return "<no connection>";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

int Netns::enter(int netns_fd) {
  const int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0 || netns_fd < 0 || ::setns(netns_fd, CLONE_NEWNET) != 0) std::abort();
  return saved;
}

void Netns::leave(int saved) {
  if (::setns(saved, CLONE_NEWNET) != 0) std::abort();
  ::close(saved);
}

bool enter_netns(const std::string& name) {
  const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  return entered;
}

InNetns::InNetns(const Netns& netns) {
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ = previous_ >= 0 && netns.fd() >= 0 && ::setns(netns.fd(), CLONE_NEWNET) == 0;
}

InNetns::~InNetns() {
  if (previous_ < 0) return;
  if (ok_ && ::setns(previous_, CLONE_NEWNET) != 0) std::abort();
  ::close(previous_);
}

std::optional<std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (these tests need root)";
  }
  if (run({"ip", "link", "set", "lo", "up"}).exit_code != 0) return std::string("ip link set lo up failed");
  // /proc/sys/net shows the namespace of whoever opens it: these writes stay in ours.
  if (!write_sysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1") ||
      !write_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1")) {
    return std::string("cannot turn IPv6 off in the test namespace");
  }
  return std::nullopt;
}

}  // namespace tarnwick::test_support

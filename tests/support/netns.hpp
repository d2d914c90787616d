#pragma once
// Network namespaces of a test's own. A named one is created with its loopback up and removed
// with everything running in it when the object goes; the calling thread can step into it for a
// while, so the sockets and devices it opens meanwhile belong there.
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"

namespace tarnwick::test_support {

// A namespace name no other test anywhere on this host uses: the pid alone is not enough, as
// tests of other sandboxes share the host's namespace list. Tag, pid, a counter, a random suffix.
std::string unique_name(const std::string& tag);
// The same for a network device whose name is seen beyond its namespace (wireguard-go's control
// socket is named after its device): at most 15 characters, "tw", a short tag, random hex digits.
std::string unique_device_name(const std::string& tag);

class Netns {
 public:
  // ok() says whether it was made; when not, error() says why (also written to stderr).
  explicit Netns(const std::string& tag = "ns");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

  // Programs inside the namespace, with the test's environment.
  RunResult run(const std::vector<std::string>& argv) const;
  pid_t spawn(const std::vector<std::string>& argv, int* stdout_fd = nullptr) const;
  // `ip -n <name> <args...>`; true on exit status 0.
  bool ip(const std::vector<std::string>& args) const;
  // The namespace's firewall as `nft list ruleset` prints it (with any complaint it makes).
  std::string ruleset() const;
  // A TCP connection from inside the namespace to 127.0.0.1:port, or -1.
  int connect_loopback(std::uint16_t port, int receive_timeout_seconds = 10) const;
  // Sends `line` over such a connection and returns everything the server wrote until it closed
  // (or the receive time-out, 0 for none, passed); "<no connection>" when it was refused.
  std::string exchange(std::uint16_t port, const std::string& line, int receive_timeout_seconds = 10) const;

  // Runs `make` with the calling thread inside the namespace; returns its result.
  template <typename F>
  auto inside(F make) const {
    const int saved = enter(fd_);
    auto result = make();
    leave(saved);
    return result;
  }

  // The thread's way in and back out; a test cannot go on half-moved, so a failure aborts.
  static int enter(int netns_fd);
  static void leave(int saved);

 private:
  // Adds the namespace and raises its loopback; what failed, or nothing.
  std::optional<std::string> make();

  std::string name_;
  int fd_ = -1;
  bool made_ = false;  // the name is ours to clean up only when our `ip netns add` made it
  std::string error_;
};

// Moves the calling thread into the namespace /run/netns/<name> for the rest of its life; false
// when there is no such namespace or the move failed.
bool enter_netns(const std::string& name);

// Moves the calling thread into a namespace until destroyed.
class InNetns {
 public:
  explicit InNetns(const Netns& netns);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int previous_ = -1;
  bool ok_ = false;
};

// Moves the whole calling process into a fresh namespace without a name, loopback up, IPv6 off
// (so the kernel sends no router solicitations into devices under test). It and every device in
// it vanish when the process ends or moves on. Returns an error text or nothing.
std::optional<std::string> enter_private_network();

}  // namespace tarnwick::test_support

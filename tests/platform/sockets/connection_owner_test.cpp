// The owners of a burst of real loopback connections, found by the kernel's socket diagnostics:
// connections of two users interleaved, and ones whose peer socket cannot be found among them.
#include "platform/sockets/connection_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/wait.hpp"

using namespace tarnwick;
using tarnwick::test_support::Netns;

namespace {

constexpr uid_t kOther = 4242;  // any uid will do: a socket belongs to its creator's fsuid

// Both ends of one loopback connection, closed when it goes.
struct Link {
  int client = -1;
  int server = -1;
  Link() = default;
  Link(Link&& other) noexcept
      : client(std::exchange(other.client, -1)), server(std::exchange(other.server, -1)) {}
  Link& operator=(Link&&) = delete;
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 256) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return port_ != 0; }

  // A connection whose client socket is made with `owner` as the thread's file system uid.
  Link connect_as(uid_t owner) const {
    Link link;
    const auto previous = static_cast<uid_t>(::setfsuid(owner));
    link.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(previous);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (link.client >= 0 && ::connect(link.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      link.server = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return link;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The lookup from a thread of its own inside `netns`, as the accept loop does it in the
// listener's namespace (the kernel is asked in the namespace of the thread's first question).
std::vector<std::optional<uid_t>> owners_in(const Netns& netns, const std::vector<int>& fds) {
  std::vector<std::optional<uid_t>> owners;
  std::jthread([&] { owners = netns.inside([&] { return platform::connection_owners(fds); }); }).join();
  return owners;
}

class ConnectionOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: sockets of another uid and namespaces";
    ASSERT_TRUE(netns_.ok() && elsewhere_.ok());
  }
  Netns netns_{"owner"};
  Netns elsewhere_{"owner-other"};
};

TEST_F(ConnectionOwnerTest, EachConnectionOfAMixedBurstGetsItsOwnOwner) {
  const Listener listener = netns_.inside([] { return Listener(); });
  ASSERT_TRUE(listener.ok());
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, platform::kMaxOwnerBurst}) {
    SCOPED_TRACE("burst of " + std::to_string(size));
    std::vector<Link> links;
    std::vector<int> fds;
    std::vector<std::optional<uid_t>> expected;
    for (std::size_t i = 0; i < size; ++i) {
      // Runs of each user of varying length, so a shifted or swapped answer shows.
      const uid_t owner = (i % 3 == 1) ? 0 : kOther;
      links.push_back(netns_.inside([&] { return listener.connect_as(owner); }));
      ASSERT_GE(links.back().server, 0);
      fds.push_back(links.back().server);
      expected.push_back(owner);
    }
    EXPECT_EQ(owners_in(netns_, fds), expected);
  }
}

TEST_F(ConnectionOwnerTest, PeersThatCannotBeFoundHaveNoOwnerAndLeaveTheOthersRight) {
  const Listener listener = netns_.inside([] { return Listener(); });
  const Listener foreign = elsewhere_.inside([] { return Listener(); });
  ASSERT_TRUE(listener.ok() && foreign.ok());
  std::vector<Link> links;
  links.push_back(netns_.inside([&] { return listener.connect_as(kOther); }));
  // A connection of another namespace: its peer is not in the table the kernel is asked about.
  links.push_back(elsewhere_.inside([&] { return foreign.connect_as(0); }));
  links.push_back(netns_.inside([&] { return listener.connect_as(0); }));
  // A connection whose client has reset it: its socket is gone.
  links.push_back(netns_.inside([&] { return listener.connect_as(0); }));
  links.push_back(netns_.inside([&] { return listener.connect_as(kOther); }));
  for (const auto& link : links) ASSERT_GE(link.server, 0);
  const linger reset{1, 0};
  ::setsockopt(links[3].client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(std::exchange(links[3].client, -1));
  ASSERT_TRUE(tarnwick::test_support::readable(links[3].server, 5000));  // the hang-up

  std::vector<int> fds;
  for (const auto& link : links) fds.push_back(link.server);
  const std::vector<std::optional<uid_t>> expected{kOther, std::nullopt, 0, std::nullopt, kOther};
  EXPECT_EQ(owners_in(netns_, fds), expected);
}

}  // namespace

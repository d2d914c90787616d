// Exchanges as another user from several threads at once: each one ends when its own server
// closes, whatever the children of the other threads still hold open.
#include "tests/support/users.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "tests/support/netns.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::test_support {
namespace {

using namespace std::chrono_literals;

// A socket listening on an ephemeral port of 127.0.0.1 in the calling thread's namespace.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

TEST(ExchangeAs, EndsWithItsServerWhileAnotherThreadsChildLivesOn) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to change users and namespaces";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const Netns netns("users");
  ASSERT_TRUE(netns.ok());
  std::uint16_t answering_port = 0;
  std::uint16_t silent_port = 0;
  const int answering = netns.inside([&] { return listen_on_loopback(answering_port); });
  const int silent = netns.inside([&] { return listen_on_loopback(silent_port); });
  ASSERT_GE(answering, 0);
  ASSERT_GE(silent, 0);

  // The server answers only once the other thread's long-lived child exists, so that child is
  // forked while the exchange's own pipe is open.
  std::atomic<bool> accepted{false};
  std::promise<void> reply_now;
  std::jthread server([&, go = reply_now.get_future()]() mutable {
    const int peer = ::accept(answering, nullptr, nullptr);
    if (peer < 0) return;
    char line[64];
    (void)!::recv(peer, line, sizeof line, 0);
    accepted = true;
    go.wait_for(10s);  // bounded, so a test that failed before its release still ends
    (void)!::send(peer, "served\n", 7, MSG_NOSIGNAL);
    ::close(peer);
  });

  auto exchange = std::async(
      std::launch::async, [&] { return exchange_as(uid, gid, netns.fd(), answering_port, "hello\n", 5s); });
  ASSERT_TRUE(eventually([&] { return accepted.load(); }, 10s));
  {
    const HeldConnections held(uid, gid, netns.fd(), silent_port, 1);
    ASSERT_EQ(held.held(), 1);
    reply_now.set_value();
    EXPECT_EQ(exchange.get(), std::optional<std::string>("served\n"));
  }
  ::close(answering);
  ::close(silent);
}

}  // namespace
}  // namespace tarnwick::test_support

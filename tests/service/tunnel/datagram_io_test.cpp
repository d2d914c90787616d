// The loop's datagram batches on real loopback sockets: whatever sizes are gathered, the peer
// receives exactly those datagrams, in order, whether or not runs of them left as one
// segmented send; and a batch read hands them out one by one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "service/tunnel/datagram_io.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::tunnel {
namespace {

// Two UDP sockets on loopback connected to each other; the first is non-blocking.
struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in at_a{}, at_b{};
    socklen_t length = sizeof at_a;
    ::bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::getsockname(a, reinterpret_cast<sockaddr*>(&at_a), &length);
    length = sizeof at_b;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&at_b), &length);
    ::connect(a, reinterpret_cast<sockaddr*>(&at_b), sizeof at_b);
    ::connect(b, reinterpret_cast<sockaddr*>(&at_a), sizeof at_a);
    // Room for a whole batch, fragmented ones included, whatever the namespace's limit.
    const int size = 4 << 20;
    if (::setsockopt(b, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
  // The next datagram b received, or "<none>" after `within_ms`.
  std::string receive(int within_ms = 1000) const {
    if (!tarnwick::test_support::readable(b, within_ms)) return "<none>";
    std::string datagram(65536, '\0');
    const ssize_t n = ::recv(b, datagram.data(), datagram.size(), 0);
    datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return datagram;
  }
};

std::string numbered(std::size_t index, std::size_t size) {
  std::string datagram(size, static_cast<char>('a' + index % 26));
  const std::string tag = std::to_string(index) + ":";
  std::memcpy(datagram.data(), tag.data(), std::min(tag.size(), size));
  return datagram;
}

TEST(DatagramSender, PeerGetsEachDatagramWhole) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"a run with a short last one", {1452, 1452, 1452, 200}},
      {"runs broken by a longer one", {1000, 1000, 1452, 1452, 60, 1452}},
      {"single bytes and a full batch", std::vector<std::size_t>(kDatagramBatch, 1)},
      {"more than one segmented send holds", std::vector<std::size_t>(kDatagramBatch, 1452)},
      {"one large datagram", {60000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    DatagramSender sender;
    ASSERT_TRUE(sender.allocated());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string datagram = numbered(i, c.sizes[i]);
      std::memcpy(sender.room().data(), datagram.data(), datagram.size());
      sender.add(datagram.size());
    }
    const auto outcome = sender.send(pair.a);
    EXPECT_FALSE(outcome.would_block);
    EXPECT_EQ(outcome.dropped, 0u);
    EXPECT_TRUE(sender.empty());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(pair.receive(), numbered(i, c.sizes[i])) << i;
    EXPECT_EQ(pair.receive(100), "<none>");
  }
}

// On a link narrower than the datagrams the system refuses to segment them; each must still
// arrive, fragmented, and the sizes that fit go on as before. The sender is kept across batches,
// as the loop keeps it for the tunnel's life.
TEST(DatagramSender, SegmentsBeyondTheLinkMtuStillArriveWhole) {
  ASSERT_EQ(geteuid(), 0u) << "needs root for a network namespace";
  test_support::Netns netns("dgram");
  ASSERT_TRUE(netns.ok()) << netns.error();
  ASSERT_TRUE(netns.ip({"link", "set", "lo", "mtu", "1400"}));
  std::optional<Pair> pair;
  netns.inside([&] { return &pair.emplace(); });
  DatagramSender sender;
  const std::vector<std::vector<std::size_t>> batches = {
      std::vector<std::size_t>(40, 1452),
      {1000, 1000, 1000, 1452, 1452, 1452, 3000, 3000, 200},
      {1372, 1372, 1373, 1373, 60},
  };
  for (std::size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(b);
    const auto& sizes = batches[b];
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string datagram = numbered(i, sizes[i]);
      std::memcpy(sender.room().data(), datagram.data(), datagram.size());
      sender.add(datagram.size());
    }
    const auto outcome = sender.send(pair->a);
    EXPECT_EQ(outcome.dropped, 0u) << std::strerror(outcome.error);
    EXPECT_FALSE(outcome.would_block);
    EXPECT_TRUE(sender.empty());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string got = pair->receive();
      if (got == numbered(i, sizes[i])) continue;
      ADD_FAILURE() << "datagram " << i << " of " << sizes[i] << " bytes: got " << got.substr(0, 16);
      break;
    }
    EXPECT_EQ(pair->receive(100), "<none>");
  }
}

TEST(DatagramSender, AFailedSendDropsItsDatagramsAndTheRestGoOn) {
  Pair pair;
  DatagramSender sender;
  // Too large for one IPv4 datagram: the system refuses it alone.
  for (const std::size_t size : {100u, 65530u, 100u}) {
    const std::string datagram = numbered(size, size);
    std::memcpy(sender.room().data(), datagram.data(), datagram.size());
    sender.add(datagram.size());
  }
  std::size_t dropped = 0;
  int error = 0;
  for (int turns = 0; !sender.empty() && turns < 4; ++turns) {
    const auto outcome = sender.send(pair.a);
    dropped += outcome.dropped;
    if (outcome.dropped > 0) error = outcome.error;
  }
  EXPECT_TRUE(sender.empty());
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(error, EMSGSIZE);
  EXPECT_EQ(pair.receive(), numbered(100, 100));
  EXPECT_EQ(pair.receive(), numbered(100, 100));
  EXPECT_EQ(pair.receive(100), "<none>");
}

TEST(DatagramReader, HandsOutABatchInOrder) {
  Pair pair;
  DatagramReader reader;
  ASSERT_TRUE(reader.allocated());
  EXPECT_LT(reader.fill(pair.a), 0);  // nothing waits yet
  EXPECT_FALSE(reader.pending());
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string datagram = numbered(i, i == 2 ? 0 : 700);
    ASSERT_EQ(::send(pair.b, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  ASSERT_TRUE(tarnwick::test_support::readable(pair.a, 1000));
  EXPECT_EQ(reader.fill(pair.a), 5);
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(reader.pending());
    const auto datagram = reader.take();
    EXPECT_EQ(std::string(datagram.begin(), datagram.end()), numbered(i, i == 2 ? 0 : 700));
  }
  EXPECT_FALSE(reader.pending());
}

// Segmented sends that reach a socket taking merged datagrams come as one message each; the
// reader hands out the datagrams they carry one by one, in order, with the ones sent alone.
TEST(DatagramReader, CutsMergedDatagramsApartInOrder) {
  const std::vector<std::size_t> sizes = {1452, 1452, 1452, 200, 0, 700, 1000, 1000, 1000, 1000, 60};
  Pair pair;
  ASSERT_TRUE(DatagramReader::take_merged(pair.a));
  DatagramSender sender;
  DatagramReader reader;
  ASSERT_TRUE(sender.allocated() && reader.allocated());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string datagram = numbered(i, sizes[i]);
    std::memcpy(sender.room().data(), datagram.data(), datagram.size());
    sender.add(datagram.size());
  }
  const auto outcome = sender.send(pair.b);
  ASSERT_EQ(outcome.dropped, 0u);
  ASSERT_TRUE(sender.empty());
  ASSERT_TRUE(tarnwick::test_support::readable(pair.a, 1000));
  std::vector<std::string> got;
  while (got.size() < sizes.size() && tarnwick::test_support::readable(pair.a, 100)) {
    const int messages = reader.fill(pair.a);
    ASSERT_GT(messages, 0);
    EXPECT_LT(static_cast<std::size_t>(messages), sizes.size());  // some came merged
    while (reader.pending()) {
      const auto datagram = reader.take();
      got.emplace_back(datagram.begin(), datagram.end());
    }
  }
  ASSERT_EQ(got.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(got[i], numbered(i, sizes[i])) << i;
}

}  // namespace
}  // namespace tarnwick::tunnel

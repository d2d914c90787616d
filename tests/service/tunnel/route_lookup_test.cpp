// Which interface the route to an address leaves by, as the kernel answers, and the tunnel's
// socket held to it.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "service/tunnel/route_lookup.hpp"
#include "service/tunnel/udp_socket.hpp"

using namespace tarnwick::tunnel;

namespace {

// A reply of `type` whose route message carries, after an RTA_TABLE, an RTA_OIF of `index`.
std::vector<std::uint8_t> reply(std::uint16_t type, std::uint32_t index, std::size_t cut = 0) {
  // Aligned size of one attribute carrying a 32-bit value: RTA_SPACE(4) is 8 bytes.
  const std::size_t attribute = RTA_SPACE(sizeof(std::uint32_t));
  nlmsghdr header{};
  // With a 16-byte nlmsghdr and a 12-byte rtmsg, NLMSG_LENGTH gives 28 and the two attributes
  // bring nlmsg_len to 44.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + 2 * attribute);
  header.nlmsg_type = type;
  std::vector<std::uint8_t> out(header.nlmsg_len);
  std::memcpy(out.data(), &header, sizeof header);
  // The rtmsg body stays zeroed; attributes begin right after it.
  std::uint8_t* at = out.data() + NLMSG_LENGTH(sizeof(rtmsg));
  // RTA_TABLE comes first, so the parser has to step over an attribute that is not RTA_OIF.
  for (const auto& [kind, value] : {std::pair<unsigned short, std::uint32_t>{RTA_TABLE, RT_TABLE_MAIN},
                                    std::pair<unsigned short, std::uint32_t>{RTA_OIF, index}}) {
    const rtattr rta{static_cast<unsigned short>(RTA_LENGTH(sizeof value)), kind};
    std::memcpy(at, &rta, sizeof rta);
    std::memcpy(at + RTA_LENGTH(0), &value, sizeof value);
    at += attribute;
  }
  // Trims bytes while nlmsg_len still claims the full length: cut 2 leaves 42 bytes under a header
  // saying 44.
  out.resize(out.size() - cut);
  return out;
}

TEST(RouteLookup, ReadsTheOutgoingInterfaceOfTheKernelsAnswerOnly) {
  EXPECT_EQ(outgoing_interface_in(reply(RTM_NEWROUTE, 7)), 7u);
  EXPECT_EQ(outgoing_interface_in(reply(NLMSG_ERROR, 7)), std::nullopt);
  EXPECT_EQ(outgoing_interface_in(reply(RTM_NEWROUTE, 7, 2)), std::nullopt);  // claims more than it holds
  EXPECT_EQ(outgoing_interface_in({}), std::nullopt);
}

TEST(RouteLookup, TheSocketToAServerIsHeldToTheInterfaceItsRouteLeavesBy) {
  // The kernel's own index for lo, which both the route lookup and the socket's binding must
  // match.
  const unsigned loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  EXPECT_EQ(outgoing_interface({{127, 0, 0, 1}}), loopback);
  auto socket = UdpSocket::open({Ipv4Address{{127, 0, 0, 1}}, 9});
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->interface(), loopback);
  int bound = 0;
  socklen_t length = sizeof bound;
  // Reads back the interface index the socket was bound to at open.
  ASSERT_EQ(::getsockopt(socket->fd(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &length), 0);
  EXPECT_EQ(static_cast<unsigned>(bound), loopback);
}

}  // namespace

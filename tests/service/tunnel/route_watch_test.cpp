// The route watch: which kernel notifications tell a default-route change, and a watch whose
// socket breaks.
#include "service/tunnel/route_watch.hpp"

#include "tests/support/service_log.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::tunnel {
namespace {

// Defaults describe an IPv4 default route added to the main table; each case changes only the
// fields it names.
struct RouteNote {
  std::uint16_t type = RTM_NEWROUTE;
  std::uint8_t family = AF_INET;
  std::uint8_t dst_len = 0;
  std::uint8_t table = RT_TABLE_MAIN;
  // When set, an RTA_TABLE attribute with this 32-bit id follows the rtmsg, for tables the 8-bit
  // rtm_table cannot hold.
  std::optional<std::uint32_t> table_attribute = std::nullopt;
};

std::vector<std::uint8_t> notification(const RouteNote& note) {
  rtmsg route{};
  route.rtm_family = note.family;
  route.rtm_dst_len = note.dst_len;
  route.rtm_table = note.table;
  // Zero when no table attribute is wanted, giving a bare 28-byte message.
  const std::size_t attribute = note.table_attribute ? RTA_SPACE(sizeof(std::uint32_t)) : 0;
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof route) + attribute);
  header.nlmsg_type = note.type;
  // The buffer is NLMSG_ALIGNed so that messages appended to each other stay aligned, as in one
  // kernel datagram.
  std::vector<std::uint8_t> out(NLMSG_ALIGN(header.nlmsg_len));
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, &route, sizeof route);
  if (note.table_attribute) {
    rtattr rta{static_cast<unsigned short>(RTA_LENGTH(sizeof(std::uint32_t))), RTA_TABLE};
    std::uint8_t* at = out.data() + NLMSG_LENGTH(sizeof route);
    std::memcpy(at, &rta, sizeof rta);
    // The value sits RTA_LENGTH(0) bytes in, right after the 4-byte rtattr header.
    std::memcpy(at + RTA_LENGTH(0), &*note.table_attribute, sizeof(std::uint32_t));
  }
  return out;
}

// A default route is one with dst_len 0; the /32 and /1 cases are routes of the given lengths that
// must not count.
TEST(RouteNotifications, OnlyIpv4DefaultRoutesOfTheMainTableCount) {
  const struct {
    const char* name;
    RouteNote note;
    bool counts;
  } cases[] = {
      {"default route added", {}, true},
      {"default route removed", {.type = RTM_DELROUTE}, true},
      {"the server's host route", {.dst_len = 32}, false},
      {"a half of the tunnel", {.dst_len = 1}, false},
      {"IPv6 default route", {.family = AF_INET6}, false},
      {"default route of another table", {.table = RT_TABLE_LOCAL}, false},
      {"main table named by its attribute",
       {.table = RT_TABLE_UNSPEC, .table_attribute = RT_TABLE_MAIN},
       true},
      {"a table beyond 255 by its attribute", {.table = RT_TABLE_COMPAT, .table_attribute = 1000}, false},
  };
  // SCOPED_TRACE puts the case name into any failure reported inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tells_default_route_change(notification(c.note)), c.counts);
  }

  // Among several messages of one datagram, a later one counts too.
  auto both = notification({.dst_len = 32});
  // The first message alone would not count, being a /32; only walking past it to this default
  // route makes the datagram count.
  const auto second = notification({});
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_TRUE(tells_default_route_change(both));

  // A message that claims more than the datagram holds, or is cut short, tells nothing.
  auto claims_more = notification({});
  // Four bytes short of the 28 that nlmsg_len still claims.
  claims_more.resize(claims_more.size() - 4);
  EXPECT_FALSE(tells_default_route_change(claims_more));
  auto header_only = notification({});
  // Sixteen bytes: a whole nlmsghdr with no rtmsg after it.
  header_only.resize(NLMSG_HDRLEN);
  EXPECT_FALSE(tells_default_route_change(header_only));
  EXPECT_FALSE(tells_default_route_change({}));
}

// cut lowers nlmsg_len and the buffer together: the ifinfomsg is 16 bytes, so the full message is
// 32 and cut 4 leaves 28, too short for it.
std::vector<std::uint8_t> link_notification(std::uint16_t type, unsigned change, std::size_t cut = 0) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = 2;
  link.ifi_change = change;
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof link) - cut);
  header.nlmsg_type = type;
  // Built at full aligned size so the copies always fit, then trimmed to nlmsg_len.
  std::vector<std::uint8_t> out(NLMSG_ALIGN(NLMSG_LENGTH(sizeof link)));
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, &link, sizeof link);
  out.resize(header.nlmsg_len);
  return out;
}

// A link that goes down takes its routes without a route notice: its own notice stands for them.
TEST(RouteNotifications, ALinkGoingUpOrDownOrAwayCountsAndOtherLinkChangesDoNot) {
  // Datagrams are built eagerly; RTM_DELLINK counts whatever its change mask, while RTM_NEWLINK
  // counts unless only flags like IFF_PROMISC changed.
  const struct {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool counts;
  } cases[] = {
      {"set down or up", link_notification(RTM_NEWLINK, IFF_UP), true},
      {"carrier lost or back, which names no flag", link_notification(RTM_NEWLINK, 0), true},
      {"running", link_notification(RTM_NEWLINK, IFF_RUNNING | IFF_LOWER_UP), true},
      {"a new link", link_notification(RTM_NEWLINK, ~0u), true},
      {"a link removed", link_notification(RTM_DELLINK, 0), true},
      {"promiscuous mode alone", link_notification(RTM_NEWLINK, IFF_PROMISC), false},
      {"cut short", link_notification(RTM_NEWLINK, IFF_UP, 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tells_default_route_change(c.datagram), c.counts);
  }
}

// A socket the test can break in a known way, as a route watch's notifications.
platform::Descriptor refused_udp_socket() {
  // A port just given back by the system: a datagram sent there is refused by loopback at once.
  sockaddr_in address{};
  // Port 0, so the bind below lets the system pick a free port and getsockname reads it back into
  // address.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  {
    // The probe is closed when this block ends, so nothing listens on the port afterwards.
    const platform::Descriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return platform::Descriptor();
  }
  platform::Descriptor refused(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The send itself succeeds; loopback's refusal comes back afterwards and is reported as
  // ECONNREFUSED by the socket's next operation.
  if (::connect(refused.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(refused.get(), "x", 1, 0) != 1)
    return platform::Descriptor();
  return refused;
}

// The write end is closed at once, so the read end returned is hung up from the start.
platform::Descriptor hung_up_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return platform::Descriptor();
  ::close(ends[1]);
  return platform::Descriptor(ends[0]);
}

// Each case expects the watch to stop and log the error named in its line.
TEST(RouteWatch, ASocketThatBreaksEndsTheWatchWithItsCauseInTheLog) {
  const struct {
    platform::Descriptor (*broken)();
    std::string line;
  } cases[] = {
      {refused_udp_socket, "] surveillance des routes arrêtée : Connection refused (os error 111)\n"},
      {hung_up_pipe, "] surveillance des routes arrêtée : Broken pipe (os error 32)\n"},
  };
  for (const auto& c : cases) {
    // A fresh scratch log per case, so one case's line cannot satisfy the next.
    const test_support::ScratchLog log("tw-route-watch");
    auto socket = c.broken();
    ASSERT_TRUE(socket.valid());
    // The callback does nothing: only the log line is checked, not any route-change handling.
    auto watch = DefaultRouteWatch::start_on(log.log(), std::move(socket), [] {});
    ASSERT_TRUE(watch) << watch.error();
    // A liveness bound: the watch sees the break on its first wait.
    EXPECT_TRUE(test_support::eventually([&] { return log.text().find(c.line) != std::string::npos; },
                                         std::chrono::seconds(60)))
        << log.text();
  }
}

}  // namespace
}  // namespace tarnwick::tunnel

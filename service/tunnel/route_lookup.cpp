/*
 * Asks the kernel, over a netlink socket opened for the single question, for the route to one IPv4
 * address, and reads the outgoing interface from the answer. query_for builds the fixed-size
 * request, outgoing_interface sends it and waits for one reply, and outgoing_interface_in parses
 * that reply, so the parsing can be checked on bytes alone.
 */
#include "service/tunnel/route_lookup.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/files/descriptor.hpp"
#include "service/tunnel/netlink_attributes.hpp"

namespace tarnwick::tunnel {
namespace {

// RTM_GETROUTE for one IPv4 destination: the header, the route message and its RTA_DST.
struct RouteQuery {
  nlmsghdr header;
  rtmsg route;
  rtattr destination;
  std::array<std::uint8_t, 4> address;
};

RouteQuery query_for(const net::Ipv4Address& destination) {
  RouteQuery query{};
  // The members are 16, 12, 4 and 4 bytes, all multiples of four, so they sit back to back as
  // netlink alignment wants and the whole struct is the message.
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = RTM_GETROUTE;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.route.rtm_family = AF_INET;
  // A /32 destination asks for the route that this one address takes.
  query.route.rtm_dst_len = 32;
  // RTA_LENGTH(4) is 8: the attribute header plus the four octets.
  query.destination.rta_len = RTA_LENGTH(sizeof query.address);
  query.destination.rta_type = RTA_DST;
  query.address = destination.octets;
  return query;
}

}  // namespace

std::optional<unsigned> outgoing_interface_in(std::span<const std::uint8_t> reply) {
  const auto header = read_at<nlmsghdr>(reply, 0);
  // An error reply (NLMSG_ERROR), a length beyond the bytes received, or one too short for a route
  // message yields nothing.
  if (!header || header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len > reply.size() ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
    return std::nullopt;
  // Attributes start after the aligned route message, and the span is cut to nlmsg_len so that
  // bytes after this message are never read as attributes.
  return u32_attribute(reply.first(header->nlmsg_len).subspan(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(rtmsg)))),
                       RTA_OIF);
}

std::optional<unsigned> outgoing_interface(const net::Ipv4Address& destination) {
  const platform::Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.valid()) return std::nullopt;
  // The kernel answers at once; the limit only keeps a lost answer from holding the caller.
  const timeval limit{1, 0};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const RouteQuery query = query_for(destination);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A zeroed sockaddr_nl, port 0, addresses the kernel.
  if (::sendto(socket.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query))
    return std::nullopt;
  alignas(nlmsghdr) std::array<std::uint8_t, 4096> reply;
  ssize_t got;
  // Only an interrupted wait is retried; the receive timeout set above ends as got < 0 and yields
  // nothing.
  do {
    got = ::recv(socket.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  return outgoing_interface_in({reply.data(), static_cast<std::size_t>(got)});
}

}  // namespace tarnwick::tunnel

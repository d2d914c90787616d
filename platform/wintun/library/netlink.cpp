#include "platform/wintun/library/netlink.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwick::wintun_library {
namespace {

// One request: header, link message and room for a few attributes.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags, std::uint32_t index) {
    std::memset(buffer_, 0, sizeof buffer_);
    header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    header()->nlmsg_seq = 1;
    link()->ifi_family = AF_UNSPEC;
    link()->ifi_index = static_cast<int>(index);
  }

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }
  ifinfomsg* link() { return static_cast<ifinfomsg*>(NLMSG_DATA(header())); }

  bool add(std::uint16_t type, const void* data, std::size_t size) {
    const std::size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    const std::size_t length = RTA_LENGTH(size);
    if (at + RTA_ALIGN(length) > sizeof buffer_) return false;
    auto* attribute = reinterpret_cast<rtattr*>(buffer_ + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(length);
    std::memcpy(RTA_DATA(attribute), data, size);
    header()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(length));
    return true;
  }

 private:
  alignas(nlmsghdr) unsigned char buffer_[1024];
};

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string attribute_text(const rtattr* attribute) {
  const char* text = static_cast<const char*>(RTA_DATA(attribute));
  std::size_t size = RTA_PAYLOAD(attribute);
  while (size > 0 && text[size - 1] == '\0') --size;
  return std::string(text, size);
}

void read_link(const nlmsghdr* message, LinkInfo& out) {
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  out = LinkInfo{};
  out.index = static_cast<std::uint32_t>(link->ifi_index);
  out.type = link->ifi_type;
  int remaining = static_cast<int>(IFLA_PAYLOAD(message));
  for (const rtattr* a = IFLA_RTA(link); RTA_OK(a, remaining); a = RTA_NEXT(a, remaining)) {
    switch (a->rta_type) {
      case IFLA_IFNAME: out.name = attribute_text(a); break;
      case IFLA_IFALIAS: out.alias = attribute_text(a); break;
      case IFLA_MTU:
        if (RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) std::memcpy(&out.mtu, RTA_DATA(a), sizeof out.mtu);
        break;
      case IFLA_LINKINFO: {
        int inner = static_cast<int>(RTA_PAYLOAD(a));
        for (const rtattr* i = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(i, inner);
             i = RTA_NEXT(i, inner)) {
          if (i->rta_type == IFLA_INFO_KIND) out.kind = attribute_text(i);
        }
        break;
      }
      default: break;
    }
  }
}

// Sends the request and reads until its answer: an error message (the kernel's ack included) or,
// for a lookup, the link itself. Returns 0 or a positive errno value.
int transact(Request& request, LinkInfo* link_out) {
  Socket socket;
  if (socket.fd() < 0) return errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto* header = request.header();
  if (::sendto(socket.fd(), header, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  // A link's description with its statistics fits easily; the buffer is sized for the kernel's
  // largest single message on a page-sized system.
  std::vector<unsigned char> buffer(32768);
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // NLMSG_OK and NLMSG_NEXT, with the lengths kept unsigned.
    std::size_t at = 0;
    const auto size = static_cast<std::size_t>(got);
    while (at + sizeof(nlmsghdr) <= size) {
      auto* message = reinterpret_cast<nlmsghdr*>(buffer.data() + at);
      if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - at) break;
      at += NLMSG_ALIGN(message->nlmsg_len);
      if (message->nlmsg_seq != header->nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return -error->error;
      }
      if (message->nlmsg_type == RTM_NEWLINK && link_out != nullptr) {
        read_link(message, *link_out);
        return 0;
      }
      if (message->nlmsg_type == NLMSG_DONE) return link_out != nullptr ? ENODEV : 0;
    }
  }
}

}  // namespace

int get_link_by_name(const std::string& name, LinkInfo& out) {
  if (name.empty() || name.size() >= IFNAMSIZ) return ENODEV;
  Request request(RTM_GETLINK, 0, 0);
  if (!request.add(IFLA_IFNAME, name.c_str(), name.size() + 1)) return EINVAL;
  return transact(request, &out);
}

int get_link_by_index(std::uint32_t index, LinkInfo& out) {
  if (index == 0) return ENODEV;
  Request request(RTM_GETLINK, 0, index);
  return transact(request, &out);
}

int set_alias_and_up(std::uint32_t index, const std::string& alias) {
  Request request(RTM_NEWLINK, NLM_F_ACK, index);
  request.link()->ifi_flags = IFF_UP;
  request.link()->ifi_change = IFF_UP;
  if (!request.add(IFLA_IFALIAS, alias.data(), alias.size())) return EINVAL;
  return transact(request, nullptr);
}

int set_mtu(std::uint32_t index, std::uint32_t mtu) {
  Request request(RTM_NEWLINK, NLM_F_ACK, index);
  if (!request.add(IFLA_MTU, &mtu, sizeof mtu)) return EINVAL;
  return transact(request, nullptr);
}

int delete_link(std::uint32_t index) {
  Request request(RTM_DELLINK, NLM_F_ACK, index);
  return transact(request, nullptr);
}

}  // namespace tarnwick::wintun_library

#include "src/ipc/connection_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnwick::ipc {
namespace {

// The kernel's answer comes at once; this only bounds a kernel that never answers.
constexpr int kReplyWaitMs = 1000;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<uid_t> connection_owner(int fd) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t local_len = sizeof local;
  socklen_t remote_len = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0 || local.sin_family != AF_INET ||
      remote.sin_family != AF_INET) {
    return std::nullopt;
  }

  // One socket per thread, kept: the accept loop asks for every connection it takes, floods too.
  // It belongs to the namespace the thread was in when it first asked, which is the listener's.
  thread_local const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;
  // An answer left over from an earlier question that timed out is not this one's.
  static thread_local std::uint32_t sequence = 0;
  const std::uint32_t asked = ++sequence;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, not a dump
  message.header.nlmsg_seq = asked;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The client's socket, seen from its own side: its source is our peer, its destination us.
  message.request.id.idiag_sport = remote.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    pollfd ready{diag.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, kReplyWaitMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t n = ::recv(diag.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto length = static_cast<unsigned int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != asked) continue;
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // A socket in TIME_WAIT or still in its handshake carries no owner (the kernel reports 0),
      // and must not pass for root. The client's socket cannot be there while we hold our end.
      if (found->idiag_state == TCP_TIME_WAIT || found->idiag_state == TCP_SYN_RECV ||
          found->idiag_state == TCP_LISTEN) {
        return std::nullopt;
      }
      if (found->id.idiag_sport != remote.sin_port || found->id.idiag_dport != local.sin_port ||
          found->id.idiag_src[0] != remote.sin_addr.s_addr || found->id.idiag_dst[0] != local.sin_addr.s_addr) {
        return std::nullopt;
      }
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
}

}  // namespace tarnwick::ipc

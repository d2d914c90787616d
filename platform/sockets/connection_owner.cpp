#include "platform/sockets/connection_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files/descriptor.hpp"

namespace tarnwick::platform {
namespace {

// The kernel answers every question of a message before the send returns; this only bounds a
// kernel that does not.
constexpr int kReplyWaitMs = 1000;

// One socket per thread, kept: the accept loop asks for every burst it takes, floods too. It
// belongs to the namespace the thread was in when it first asked, which is the listener's.
int diag_socket() {
  thread_local const platform::Descriptor diag([] {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // Room for the answers to a whole burst; an answer that still finds no room is asked again.
    const int room = 1 << 20;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    return fd;
  }());
  return diag.get();
}

// Numbers for `count` questions in a row. An answer left over from an earlier question that timed
// out is not this one's.
std::uint32_t take_sequences(std::size_t count) {
  static thread_local std::uint32_t sequence = 0;
  const std::uint32_t first = sequence + 1;
  sequence += static_cast<std::uint32_t>(count);
  return first;
}

// The two ends of a connection, as seen from the socket we hold.
struct Ends {
  sockaddr_in local{};
  sockaddr_in remote{};
};

std::optional<Ends> ends_of(int fd) {
  Ends ends;
  socklen_t local_len = sizeof ends.local;
  socklen_t remote_len = sizeof ends.remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.remote), &remote_len) != 0 ||
      ends.local.sin_family != AF_INET || ends.remote.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ends;
}

// Which socket a question is about: the far end of the connection, or the listening socket that
// takes new connections to the far end's address and port (on which the far end was made).
enum class Far { peer, listener };

struct Target {
  Ends ends;
  Far far = Far::peer;
};

// Whether `found` is the far end of the connection with `ends`, still a full socket. A socket in
// TIME_WAIT or still in its handshake carries no owner (the kernel reports 0), and must not pass
// for root; the far end cannot be there while we hold our end.
bool is_peer_of(const inet_diag_msg& found, const Ends& ends) {
  if (found.idiag_state == TCP_TIME_WAIT || found.idiag_state == TCP_SYN_RECV ||
      found.idiag_state == TCP_LISTEN) {
    return false;
  }
  // The far end, seen from its own side: its source is our peer, its destination us.
  return found.id.idiag_sport == ends.remote.sin_port && found.id.idiag_dport == ends.local.sin_port &&
         found.id.idiag_src[0] == ends.remote.sin_addr.s_addr &&
         found.id.idiag_dst[0] == ends.local.sin_addr.s_addr;
}

// A listener on the far end's port; bound to its address or to every address alike.
bool is_listener_of(const inet_diag_msg& found, const Ends& ends) {
  return found.idiag_state == TCP_LISTEN && found.id.idiag_sport == ends.remote.sin_port;
}

bool answers(const inet_diag_msg& found, const Target& target) {
  return target.far == Far::peer ? is_peer_of(found, target.ends) : is_listener_of(found, target.ends);
}

struct Question {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The exact question for the far end of the connection with `ends`, or for its listener: the
// kernel answers the socket that a packet from our end (or, for the listener, from no address and
// port at all) to the far end's address and port would reach.
Question question_for(const Target& target, std::uint32_t sequence) {
  const Ends& ends = target.ends;
  Question q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, not a walk of the table
  q.header.nlmsg_seq = sequence;
  q.request.sdiag_family = AF_INET;
  q.request.sdiag_protocol = IPPROTO_TCP;
  q.request.idiag_states = ~0u;
  // The far end, seen from its own side: its source is our peer, its destination us.
  q.request.id.idiag_sport = ends.remote.sin_port;
  q.request.id.idiag_src[0] = ends.remote.sin_addr.s_addr;
  if (target.far == Far::peer) {
    q.request.id.idiag_dport = ends.local.sin_port;
    q.request.id.idiag_dst[0] = ends.local.sin_addr.s_addr;
  }
  q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return q;
}

// Asks the questions for `targets[k]` for every k in `asking` (sequence `first + k`) in one
// message to the kernel, and records each answer: an owner where the socket was found, nothing
// where the kernel said it has none. Returns the positions left unanswered (the kernel's answers
// found no room, or it did not answer in time).
std::vector<std::size_t> ask(int diag, std::span<const Target> targets, std::span<const std::size_t> asking,
                             std::uint32_t first, std::vector<std::optional<uid_t>>& owners) {
  std::vector<Question> questions;
  questions.reserve(asking.size());
  for (const std::size_t k : asking)
    questions.push_back(question_for(targets[k], first + static_cast<std::uint32_t>(k)));
  const std::size_t bytes = questions.size() * sizeof(Question);
  static_assert(sizeof(Question) % NLMSG_ALIGNTO == 0);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, questions.data(), bytes, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(bytes)) {
    return {asking.begin(), asking.end()};
  }

  std::vector<bool> answered(targets.size(), false);
  std::size_t waiting = asking.size();
  bool dropped = false;
  alignas(nlmsghdr) static thread_local char buffer[8192];
  while (waiting > 0) {
    const ssize_t n = ::recv(diag, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (dropped) break;  // what is missing will not come
      pollfd ready{diag, POLLIN, 0};
      const int polled = ::poll(&ready, 1, kReplyWaitMs);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) break;
      continue;
    }
    if (n < 0 && errno == ENOBUFS) {  // some answers found no room; the others are still queued
      dropped = true;
      continue;
    }
    if (n <= 0) break;
    auto length = static_cast<unsigned int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      const std::uint32_t k = header->nlmsg_seq - first;
      if (k >= targets.size() || answered[k]) continue;
      bool is_answer = header->nlmsg_type == NLMSG_ERROR;
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (answers(*found, targets[k])) owners[k] = static_cast<uid_t>(found->idiag_uid);
        is_answer = true;
      }
      if (!is_answer) continue;
      answered[k] = true;
      --waiting;
    }
  }
  std::vector<std::size_t> left;
  for (const std::size_t k : asking) {
    if (!answered[k]) left.push_back(k);
  }
  return left;
}

}  // namespace

std::vector<std::optional<uid_t>> connection_owners(std::span<const int> fds) {
  std::vector<std::optional<uid_t>> owners(fds.size());
  if (fds.empty() || fds.size() > kMaxOwnerBurst) return owners;
  const int diag = diag_socket();
  if (diag < 0) return owners;

  // A connection whose ends cannot be read keeps no owner and is not asked about.
  std::vector<Target> targets(fds.size());
  std::vector<std::size_t> asking;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    if (auto e = ends_of(fds[k])) {
      targets[k].ends = *e;
      asking.push_back(k);
    }
  }
  const auto left = ask(diag, targets, asking, take_sequences(fds.size()), owners);
  // Answers dropped for want of room are asked for again one at a time, which always finds room;
  // a kernel that answered nothing at all is not waited for twice.
  if (left.size() < asking.size()) {
    for (const std::size_t k : left) ask(diag, targets, std::span(&k, 1), take_sequences(fds.size()), owners);
  }
  return owners;
}

std::optional<uid_t> server_owner(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  // A socket of this call's own: the caller's thread may be in another namespace each time.
  const platform::Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;
  const Target targets[] = {{*ends, Far::listener}, {*ends, Far::peer}};
  const std::size_t asking[] = {0, 1};
  std::vector<std::optional<uid_t>> owners(2);
  ask(diag.get(), targets, asking, take_sequences(2), owners);
  if (!owners[0] || owners[0] != owners[1]) return std::nullopt;
  return owners[0];
}

}  // namespace tarnwick::platform

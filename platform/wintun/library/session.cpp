// Sessions: one descriptor attached to the adapter's TUN device, with a receive and a send ring.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <span>

#include "platform/wintun/library/handles.hpp"
#include "platform/wintun/library/last_error.hpp"
#include "platform/wintun/library/offload.hpp"

using namespace tarnwick::wintun_library;

namespace {

bool valid_capacity(std::uint32_t capacity) {
  return capacity >= TWTUN_MIN_RING_CAPACITY && capacity <= TWTUN_MAX_RING_CAPACITY &&
         (capacity & (capacity - 1)) == 0;
}

// The errors that mean the device is no longer there behind the descriptor.
bool device_gone(int error) { return error == EBADFD || error == ENODEV || error == ENXIO; }

// The kernel's UDP segmentation offloads (Linux 6.2 on), which its older headers do not name.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

// Asks the system for large TCP segments and, where the kernel knows them, large UDP ones too
// (which an older kernel refuses as a whole): either is cut into packets on the receive side.
bool offer_offloads(int fd) {
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  if (::ioctl(fd, TUNSETOFFLOAD, tcp | kTunUso4 | kTunUso6) == 0) return true;
  return errno == EINVAL && ::ioctl(fd, TUNSETOFFLOAD, tcp) == 0;
}

// Attaches a non-blocking descriptor to the existing device; -1 with the last error set.
int attach(const twtun_adapter* adapter) {
  // TUNSETIFF would create a fresh device if ours had gone, so check before and after.
  if (::if_nametoindex(adapter->name) != adapter->index) {
    set_last_error(TWTUN_ERROR_FILE_NOT_FOUND);
    return -1;
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail_with_errno(errno);
    return -1;
  }
  ifreq request{};
  std::memcpy(request.ifr_name, adapter->name, sizeof request.ifr_name);
  // With the header, the system may hand over large TCP segments and unfinished checksums,
  // which the receive side cuts and finishes: far fewer reads than one per packet.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  const int header_size = static_cast<int>(kVnetHeaderSize);
  if (::ioctl(fd, TUNSETIFF, &request) < 0 || ::ioctl(fd, TUNSETVNETHDRSZ, &header_size) < 0 ||
      !offer_offloads(fd)) {
    const int error = errno;
    ::close(fd);
    fail_with_errno(error);
    return -1;
  }
  if (::if_nametoindex(adapter->name) != adapter->index) {
    ::close(fd);  // a device we just made up: not persistent, it goes with the descriptor
    set_last_error(TWTUN_ERROR_FILE_NOT_FOUND);
    return -1;
  }
  return fd;
}

// Reads frames from the device until one yields packets, which it lays in the receive ring as
// pending; false with the last error set when none could be had. A frame the ring has no room
// for loses its remaining packets, as a full ring drops what arrives.
bool read_frame(twtun_session& session) {
  for (;;) {
    const ssize_t got = ::read(session.tun_fd, session.frame.data(), session.frame.size());
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN) {
        set_last_error(TWTUN_ERROR_NO_MORE_ITEMS);
      } else if (device_gone(error)) {
        session.gone.store(true, std::memory_order_relaxed);
        set_last_error(TWTUN_ERROR_HANDLE_EOF);
      } else {
        fail_with_errno(error);
      }
      return false;
    }
    bool full = false;
    const bool whole = split_frame({session.frame.data(), static_cast<std::size_t>(got)}, session.scratch,
                                   [&](std::span<const std::uint8_t> packet) {
                                     if (full) return;
                                     try {
                                       session.pending.push_back(nullptr);
                                     } catch (...) {
                                       full = true;
                                       return;
                                     }
                                     const auto size = static_cast<std::uint32_t>(packet.size());
                                     std::uint8_t* room = session.receive_ring.reserve(size);
                                     if (room == nullptr) {
                                       session.pending.pop_back();
                                       full = true;
                                       return;
                                     }
                                     std::memcpy(room, packet.data(), size);
                                     session.receive_ring.commit(size);
                                     session.pending.back() = room;
                                   });
    (void)whole;  // a frame that cannot be read is dropped, like a corrupt packet
    if (session.pending.empty()) {
      if (full) {
        set_last_error(TWTUN_ERROR_NO_MORE_ITEMS);
        return false;
      }
      continue;
    }
    // Signalled once for a run of frames: it stays so while frames keep coming, and is cleared
    // only when a receive finds nothing, so a busy reader pays no system call per frame.
    if (session.pending.size() > 1 && !session.pending_signalled) {
      const std::uint64_t one = 1;
      session.pending_signalled = ::write(session.pending_fd, &one, sizeof one) == sizeof one;
    }
    return true;
  }
}

}  // namespace

TWTUN_EXPORT twtun_session* twtun_start_session(twtun_adapter* adapter, uint32_t capacity) {
  if (adapter == nullptr || !valid_capacity(capacity)) {
    set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* session = new (std::nothrow) twtun_session;
  if (session == nullptr) {
    set_last_error(TWTUN_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(session->name, adapter->name, sizeof session->name);
  int error = session->receive_ring.map(capacity, TWTUN_MAX_IP_PACKET_SIZE);
  if (error == 0) error = session->send_ring.map(capacity, TWTUN_MAX_IP_PACKET_SIZE);
  if (error != 0) {
    delete session;
    fail_with_errno(error);
    return nullptr;
  }
  session->tun_fd = attach(adapter);
  if (session->tun_fd < 0) {
    delete session;
    return nullptr;
  }
  try {
    session->frame.resize(kVnetHeaderSize + TWTUN_MAX_IP_PACKET_SIZE);
    session->scratch.resize(TWTUN_MAX_IP_PACKET_SIZE);
    session->pending.reserve(64);
  } catch (...) {
    twtun_end_session(session);
    set_last_error(TWTUN_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  session->wait_fd = ::epoll_create1(EPOLL_CLOEXEC);
  session->pending_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  if (session->wait_fd < 0 || session->pending_fd < 0 ||
      ::epoll_ctl(session->wait_fd, EPOLL_CTL_ADD, session->tun_fd, &event) < 0 ||
      ::epoll_ctl(session->wait_fd, EPOLL_CTL_ADD, session->pending_fd, &event) < 0) {
    error = errno;
    twtun_end_session(session);
    fail_with_errno(error);
    return nullptr;
  }
  return session;
}

TWTUN_EXPORT void twtun_end_session(twtun_session* session) {
  if (session == nullptr) return;
  if (session->wait_fd >= 0) ::close(session->wait_fd);
  if (session->pending_fd >= 0) ::close(session->pending_fd);
  // The device is persistent: detaching only drops its carrier.
  if (session->tun_fd >= 0) ::close(session->tun_fd);
  delete session;
}

TWTUN_EXPORT int twtun_get_read_wait_event(twtun_session* session) {
  if (session == nullptr) {
    set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
    return -1;
  }
  return session->wait_fd;
}

TWTUN_EXPORT uint8_t* twtun_receive_packet(twtun_session* session, uint32_t* packet_size) {
  if (session == nullptr || packet_size == nullptr) {
    set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(session->receive_lock);
  if (session->gone.load(std::memory_order_relaxed)) {
    set_last_error(TWTUN_ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (session->pending_next == session->pending.size() && !read_frame(*session)) {
    // Nothing waits: the signal of the last frames' packets goes, so that a waiter sleeps.
    if (session->pending_signalled) {
      std::uint64_t drained = 0;
      (void)::read(session->pending_fd, &drained, sizeof drained);
      session->pending_signalled = false;
    }
    return nullptr;
  }
  std::uint8_t* packet = session->pending[session->pending_next++];
  if (session->pending_next == session->pending.size()) {
    session->pending.clear();
    session->pending_next = 0;
  }
  *packet_size = session->receive_ring.size_of(packet);
  return packet;
}

TWTUN_EXPORT void twtun_release_receive_packet(twtun_session* session, const uint8_t* packet) {
  if (session == nullptr || packet == nullptr) return;
  std::lock_guard lock(session->receive_lock);
  session->receive_ring.release(packet);
}

TWTUN_EXPORT uint8_t* twtun_allocate_send_packet(twtun_session* session, uint32_t packet_size) {
  if (session == nullptr || packet_size == 0 || packet_size > TWTUN_MAX_IP_PACKET_SIZE) {
    set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(session->send_lock);
  if (session->gone.load(std::memory_order_relaxed)) {
    set_last_error(TWTUN_ERROR_HANDLE_EOF);
    return nullptr;
  }
  std::uint8_t* room = session->send_ring.reserve(packet_size);
  if (room == nullptr) {
    set_last_error(TWTUN_ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  session->send_ring.commit(packet_size);
  return room;
}

TWTUN_EXPORT void twtun_send_packet(twtun_session* session, const uint8_t* packet) {
  if (session == nullptr || packet == nullptr) return;
  std::lock_guard lock(session->send_lock);
  const std::uint32_t size = session->send_ring.size_of(packet);
  if (size == 0) return;
  for (;;) {
    // A TUN write never waits: the packet enters the stack at once or is refused. The zero
    // header says the packet is whole, its checksums done.
    std::uint8_t header[kVnetHeaderSize] = {};
    iovec parts[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(packet), size}};
    if (::writev(session->tun_fd, parts, 2) >= 0) break;
    if (errno == EINTR) continue;
    if (device_gone(errno)) session->gone.store(true, std::memory_order_relaxed);
    break;
  }
  session->send_ring.release(packet);
}

TWTUN_EXPORT void twtun_send_packets(twtun_session* session, const uint8_t* const* packets, uint32_t count) {
  if (session == nullptr || packets == nullptr) return;
  std::lock_guard lock(session->send_lock);
  constexpr std::uint32_t kMost = 256;  // what one call takes; more are sent in turns
  std::span<const std::uint8_t> plain[kMost];
  for (std::uint32_t done = 0; done < count;) {
    std::uint32_t n = 0;
    for (; n < kMost && done + n < count; ++n) {
      const std::uint8_t* packet = packets[done + n];
      plain[n] = {packet, packet != nullptr ? session->send_ring.size_of(packet) : 0u};
    }
    std::size_t kept = 0;
    for (std::uint32_t k = 0; k < n; ++k)
      if (!plain[k].empty()) plain[kept++] = plain[k];
    coalesce_packets({plain, kept}, [&](std::span<const std::span<const std::uint8_t>> pieces) {
      iovec parts[2 + kMost];
      const std::size_t used = std::min(pieces.size(), std::size(parts));
      for (std::size_t k = 0; k < used; ++k)
        parts[k] = iovec{const_cast<std::uint8_t*>(pieces[k].data()), pieces[k].size()};
      while (!session->gone.load(std::memory_order_relaxed)) {
        if (::writev(session->tun_fd, parts, static_cast<int>(used)) >= 0) break;
        if (errno == EINTR) continue;
        if (device_gone(errno)) session->gone.store(true, std::memory_order_relaxed);
        break;
      }
    });
    for (std::size_t k = 0; k < kept; ++k) session->send_ring.release(plain[k].data());
    done += n;
  }
}

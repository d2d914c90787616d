#pragma once
// What the library's opaque handles hold.
#include <net/if.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/wintun/library/packet_ring.hpp"
#include "platform/wintun/library/wintun_abi.h"

#define TWTUN_EXPORT extern "C" __attribute__((visibility("default")))

struct twtun_adapter {
  char name[IFNAMSIZ] = {};
  std::uint32_t index = 0;
  bool created = false;  // by this handle, which then removes the device on close
};

struct twtun_session {
  char name[IFNAMSIZ] = {};
  int tun_fd = -1;
  // An epoll set of tun_fd and pending_fd: readable whenever a packet waits, and after the last
  // split packets are taken until a receive finds nothing.
  int wait_fd = -1;
  int pending_fd = -1;            // an eventfd, readable from a frame of split packets to a receive of none
  std::atomic<bool> gone{false};  // the device vanished; every later call reports end of file
  std::mutex receive_lock;
  tarnwick::wintun_library::PacketRing receive_ring;
  // What one read from the device brought (a header and up to one largest packet), and the
  // packets cut from it that wait in the ring, oldest first.
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t*> pending;
  std::size_t pending_next = 0;
  bool pending_signalled = false;  // pending_fd was made readable for them
  std::mutex send_lock;
  tarnwick::wintun_library::PacketRing send_ring;
};

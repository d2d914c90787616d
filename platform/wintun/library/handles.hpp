#pragma once
// What the library's opaque handles hold.
#include <net/if.h>

#include <atomic>
#include <cstdint>
#include <mutex>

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
  int wait_fd = -1;  // an epoll set holding only tun_fd: readable exactly when tun_fd is
  std::atomic<bool> gone{false};  // the device vanished; every later call reports end of file
  std::mutex receive_lock;
  tarnwick::wintun_library::PacketRing receive_ring;
  std::mutex send_lock;
  tarnwick::wintun_library::PacketRing send_ring;
};

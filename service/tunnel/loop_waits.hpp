#pragma once
// What the packet loop sleeps on: epoll sets of its descriptors on the loop's own context, and a
// timer descriptor for its once-a-second tick.
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "platform/files/descriptor.hpp"

namespace tarnwick::tunnel {

using LoopExecutor = asio::io_context::executor_type;

// A set of descriptors that the loop waits on as one. How long it stays in the context's reactor
// follows what wakes its members.
class WaitSet {
 public:
  enum class Joined {
    // Registered once: members that become ready only when there is work (a packet, a datagram,
    // the tick), so that a sleep costs no registration.
    for_good,
    // Registered for each wait only: a socket's room to send changes with every datagram the
    // system frees, and registered for good it would wake the loop while it sleeps on the others.
    while_waiting,
  };

  WaitSet(const LoopExecutor& executor, Joined joined);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // Adds a descriptor with the epoll events to wait for; false when the system refuses.
  bool add(int fd, std::uint32_t events);
  // What the loop's abort cancels.
  asio::posix::stream_descriptor& descriptor() { return descriptor_; }
  // Completes once a member is ready; throws when cancelled. A set joined for good reports only
  // what became ready since the loop last ran the context: the caller looks at its members first.
  asio::awaitable<void> wait();

 private:
  platform::Descriptor fd_;
  const Joined joined_;
  // Holds fd_ while the set is registered; it never closes it.
  asio::posix::stream_descriptor descriptor_;
};

// A timer descriptor that becomes readable at the loop's next tick.
class TickTimer {
 public:
  TickTimer();
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;
  int fd() const { return fd_.get(); }
  // Readable from `tick` on (a time of the steady clock). Arming it for another time clears an
  // unread expiry; arming it again for the same time does nothing, since it has not expired while
  // that time is still ahead.
  void arm(std::chrono::steady_clock::time_point tick);

 private:
  platform::Descriptor fd_;
  std::chrono::steady_clock::time_point armed_{};
  bool is_armed_ = false;
};

}  // namespace tarnwick::tunnel

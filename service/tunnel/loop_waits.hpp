#pragma once
// What the packet loop sleeps on: an epoll set of its descriptors that joins the runtime's reactor
// only while the loop sleeps, and a timer descriptor for its once-a-second tick.
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "platform/files/descriptor.hpp"

namespace tarnwick::tunnel {

using Strand = asio::strand<asio::io_context::executor_type>;

// Registered for good, the set would wake a worker of the runtime for every packet that arrives
// while the loop is busy; joined only for the sleep, it wakes one when there is work.
class WaitSet {
 public:
  explicit WaitSet(const Strand& strand);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // Adds a descriptor with the epoll events to wait for; false when the system refuses.
  bool add(int fd, std::uint32_t events);
  // What the loop's abort cancels.
  asio::posix::stream_descriptor& descriptor() { return descriptor_; }
  // Completes once a member is ready; throws when cancelled.
  asio::awaitable<void> wait();

 private:
  platform::Descriptor fd_;
  // Holds fd_ only while the loop sleeps; it never closes it.
  asio::posix::stream_descriptor descriptor_;
};

// A timer descriptor that becomes readable at the loop's next tick.
class TickTimer {
 public:
  TickTimer();
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;
  int fd() const { return fd_.get(); }
  // Readable from `tick` on (a time of the steady clock); re-arming also clears an unread expiry.
  void arm(std::chrono::steady_clock::time_point tick);

 private:
  platform::Descriptor fd_;
};

}  // namespace tarnwick::tunnel

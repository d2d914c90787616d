#include "service/server/stop_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tarnwick::service {

StopSignal::StopSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::set() {
  set_.store(true, std::memory_order_relaxed);
  if (!event_.valid()) return;
  const std::uint64_t one = 1;
  // The counter only fills up after 2^64 - 1 stops; nobody reads it, readable is all it says.
  (void)::write(event_.get(), &one, sizeof one);
}

}  // namespace tarnwick::service

#include "service/tunnel/server_reach.hpp"

namespace tarnwick::tunnel {

void ServerReach::count() {
  if (count_.fetch_add(1, std::memory_order_relaxed) != 0) return;
  // Taking the lock orders the first count with a waiter that has just found none.
  { const std::lock_guard lock(mutex_); }
  first_.notify_all();
}

bool ServerReach::wait_first(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return first_.wait_for(lock, within, [&] { return datagrams() != 0; });
}

}  // namespace tarnwick::tunnel

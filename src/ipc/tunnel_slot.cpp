#include "src/ipc/tunnel_slot.hpp"

namespace tarnwick::ipc {

TunnelSlot::Guard::Guard(TunnelSlot& slot, std::unique_lock<std::mutex> lock)
    : slot_(&slot), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}

TunnelSlot::Guard::Guard(Guard&& other) noexcept
    : slot_(other.slot_), lock_(std::move(other.lock_)), uncaught_at_entry_(other.uncaught_at_entry_) {}

TunnelSlot::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
    slot_->poisoned_.store(true, std::memory_order_relaxed);
  }
}

std::optional<TunnelSlot::Guard> TunnelSlot::try_lock() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Guard(*this, std::move(lock));
}

TunnelSlot::Guard TunnelSlot::lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }

}  // namespace tarnwick::ipc

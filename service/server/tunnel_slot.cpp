/*
 * Wraps the tunnel mutex in a Guard that is the only way to reach the slot. try_lock and lock both
 * hand out a Guard whatever the poisoned mark says, so the caller decides what a poisoned lock
 * means. take and put change the tunnel and its published owner together while the lock is held.
 * The destructor marks the lock poisoned when the guard dies during more exception unwinding than
 * was under way when it was built.
 */
#include "service/server/tunnel_slot.hpp"

#include <utility>

namespace tarnwick::service {

// The count of exceptions in flight at construction is the baseline, so a guard built inside a
// destructor or catch block during unwinding is not poisoned just for existing then.
TunnelSlot::Guard::Guard(TunnelSlot& slot, std::unique_lock<std::mutex> lock)
    : slot_(&slot), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}

// The source's lock_ is moved out and no longer owns the mutex, so its destructor poisons nothing
// and only this guard can.
TunnelSlot::Guard::Guard(Guard&& other) noexcept
    : slot_(other.slot_), lock_(std::move(other.lock_)), uncaught_at_entry_(other.uncaught_at_entry_) {}

TunnelSlot::Guard::~Guard() {
  // Example: built with 0 exceptions in flight and destroyed while one propagates, 1 > 0, so the
  // mark is set; it is never cleared.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
    slot_->poisoned_.store(true, std::memory_order_relaxed);
  }
}

std::optional<tunnel::Tunnel> TunnelSlot::Guard::take() {
  // The owner is cleared before the tunnel leaves the slot; the release store pairs with the
  // acquire load in held_by_other_than, which reads owner_ without the lock.
  slot_->owner_.store(kNobody, std::memory_order_release);
  return std::exchange(slot_->tunnel_, std::nullopt);
}

void TunnelSlot::Guard::put(tunnel::Tunnel tunnel, uid_t owner) {
  slot_->tunnel_ = std::move(tunnel);
  // The owner is published only after the tunnel is in place, so a reader that sees this uid also
  // sees a standing tunnel.
  slot_->owner_.store(static_cast<std::int64_t>(owner), std::memory_order_release);
}

std::optional<TunnelSlot::Guard> TunnelSlot::try_lock() {
  // Returns at once when another thread holds the mutex, instead of blocking.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Guard(*this, std::move(lock));
}

TunnelSlot::Guard TunnelSlot::lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }

}  // namespace tarnwick::service

#pragma once
// The one slot holding the service's tunnel and the user it belongs to, behind the tunnel lock.
// The lock also carries a poisoned mark, set for good when a failure unwinds through a holder.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "service/tunnel/tunnel.hpp"

namespace tarnwick::service {

class TunnelSlot {
 public:
  // The held lock and the slot it guards. Releases on destruction; if that happens while an
  // exception unwinds the holder, the lock is marked poisoned.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    const std::optional<tunnel::Tunnel>& tunnel() const { return slot_->tunnel_; }
    // Empties the slot; the tunnel then belongs to nobody.
    std::optional<tunnel::Tunnel> take();
    // Puts `tunnel` in the empty slot as the tunnel of `owner`.
    void put(tunnel::Tunnel tunnel, uid_t owner);
    // Whether the slot holds a tunnel that belongs to another user than `user`.
    bool held_by_other_than(uid_t user) const { return slot_->held_by_other_than(user); }
    bool poisoned() const { return slot_->poisoned_.load(std::memory_order_relaxed); }

   private:
    friend class TunnelSlot;
    Guard(TunnelSlot& slot, std::unique_lock<std::mutex> lock);
    TunnelSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
  };

  // Takes the lock if it is free, poisoned or not.
  std::optional<Guard> try_lock();
  // Waits for the lock as long as it takes, poisoned or not.
  Guard lock();

  // Whether a tunnel of another user than `user` stands, seen without the lock: a request of
  // that user can be turned away without waiting for whoever holds it.
  bool held_by_other_than(uid_t user) const {
    const auto owner = owner_.load(std::memory_order_acquire);
    return owner != kNobody && owner != static_cast<std::int64_t>(user);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kNobody = -1;

  std::mutex mutex_;
  std::optional<tunnel::Tunnel> tunnel_;
  // The uid of the tunnel's user while one stands, else kNobody; written only under the lock.
  std::atomic<std::int64_t> owner_{kNobody};
  std::atomic<bool> poisoned_{false};
};

}  // namespace tarnwick::service

#pragma once
// The one slot holding the service's tunnel, behind the tunnel lock. The lock also carries a
// poisoned mark, set for good when a failure unwinds through a holder.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "src/tunnel/tunnel.hpp"

namespace tarnwick::ipc {

class TunnelSlot {
 public:
  // The held lock and the slot it guards. Releases on destruction; if that happens while an
  // exception unwinds the holder, the lock is marked poisoned.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    std::optional<tunnel::Tunnel>& tunnel() { return slot_->tunnel_; }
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

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::optional<tunnel::Tunnel> tunnel_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace tarnwick::ipc

/*
 * Thread-safe counts of the connections being served, in total and per owner, kept under one
 * mutex. Each admit that returns Admitted must be paired with one release for the same owner.
 */
#include "src/ipc/connection_count.hpp"

#include <algorithm>

namespace tarnwick::ipc {

ConnectionCount::Admission ConnectionCount::admit(std::optional<uid_t> owner, std::size_t max_total,
                                                  std::size_t max_per_user) {
  std::lock_guard lock(mutex_);
  auto& mine = per_user_[key(owner)];
  if (total_ >= max_total || mine >= max_per_user) {
    // operator[] above created a zero entry for a new owner, and erasing it keeps refused owners
    // from leaving empty entries behind.
    if (mine == 0) per_user_.erase(key(owner));
    const auto now = std::chrono::steady_clock::now();
    // A refusal that comes within kQuietSpell of the previous one belongs to the same burst. Only
    // the first refusal of a burst reports RefusedFirstOfBurst.
    const bool same_burst = last_refusal_ && now - *last_refusal_ < kQuietSpell;
    last_refusal_ = now;
    return same_burst ? Admission::Refused : Admission::RefusedFirstOfBurst;
  }
  ++mine;
  ++total_;
  peak_ = std::max(peak_, total_);
  return Admission::Admitted;
}

bool ConnectionCount::release(std::optional<uid_t> owner, std::size_t burst) {
  std::lock_guard lock(mutex_);
  const auto it = per_user_.find(key(owner));
  if (it == per_user_.end() || total_ == 0) return false;
  if (--it->second == 0) per_user_.erase(it);
  --total_;
  // True only when the last connection closes after the peak total reached `burst`. The peak then
  // starts again from zero.
  if (total_ != 0 || peak_ < burst) return false;
  peak_ = 0;
  return true;
}

std::size_t ConnectionCount::active() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace tarnwick::ipc

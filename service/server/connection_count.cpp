/*
 * Counts admitted connections in all and per owner under one mutex, refusing past either cap;
 * refusals are grouped into bursts so only the first of each is reported. A release reports when
 * the count reaches zero after a peak of at least `burst`.
 */
#include "service/server/connection_count.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tarnwick::service {

ConnectionCount::Admission ConnectionCount::admit(std::optional<uid_t> owner, std::size_t max_total,
                                                  std::size_t max_per_user) {
  std::lock_guard lock(mutex_);
  auto& mine = per_user_[key(owner)];
  if (total_ >= max_total || mine >= max_per_user) {
    // Removes the entry operator[] just made, so a refused owner leaves no zero count in the map.
    if (mine == 0) per_user_.erase(key(owner));
    const auto now = std::chrono::steady_clock::now();
    const bool same_burst = last_refusal_ && now - *last_refusal_ < kQuietSpell;
    last_refusal_ = now;
    return same_burst ? Admission::Refused : Admission::RefusedFirstOfBurst;
  }
  ++mine;
  ++total_;
  burst_.rose_to(total_);
  return Admission::Admitted;
}

bool ConnectionCount::release(std::optional<uid_t> owner, std::size_t burst) {
  std::lock_guard lock(mutex_);
  const auto it = per_user_.find(key(owner));
  // An owner never admitted, or a release with nothing counted, changes nothing.
  if (it == per_user_.end() || total_ == 0) return false;
  if (--it->second == 0) per_user_.erase(it);
  --total_;
  return burst_.ended(total_, 0, burst);
}

std::size_t ConnectionCount::active() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  // Past a million, other limits (threads, memory) turn connections away long before descriptors.
  const std::uint64_t usable = std::min<std::uint64_t>(descriptor_limit, 1u << 20);
  // Example: 4096 leaves 3584; at 1024 or below half is kept, so 800 gives 400.
  return usable > 2 * kReservedDescriptors ? static_cast<std::size_t>(usable) - kReservedDescriptors
                                           : static_cast<std::size_t>(usable / 2);
}

std::size_t connection_cap_of_this_process() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return connection_cap(1024);
  return connection_cap(files.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : files.rlim_cur);
}

}  // namespace tarnwick::service

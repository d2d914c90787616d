#pragma once
// How many connections the request server is serving at once, in all and per user, so that the
// ones past a cap are turned away at once instead of each holding a thread.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "service/server/burst_peak.hpp"

namespace tarnwick::service {

class ConnectionCount {
 public:
  enum class Admission {
    Admitted,
    Refused,             // past a cap, inside a burst that has already been reported
    RefusedFirstOfBurst  // past a cap, the first after a quiet spell: report it
  };

  // Counts a new connection of `owner` (nothing: the owner is unknown, a user of its own) unless
  // `max_total` connections in all, or `max_per_user` of that owner, are already being served.
  // Refusals less than kQuietSpell apart belong to one burst.
  Admission admit(std::optional<uid_t> owner, std::size_t max_total, std::size_t max_per_user);
  static constexpr std::chrono::seconds kQuietSpell{10};

  // Ends an admitted connection. True when it was the last one after at least `burst` had been
  // served at once since the last such answer: the moment to give memory back to the system.
  bool release(std::optional<uid_t> owner, std::size_t burst);

  std::size_t active() const;

 private:
  static std::int64_t key(std::optional<uid_t> owner) {
    return owner ? static_cast<std::int64_t>(*owner) : -1;
  }

  mutable std::mutex mutex_;
  std::map<std::int64_t, std::size_t> per_user_;
  std::size_t total_ = 0;
  BurstPeak burst_;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_;
};

// How many connections the server may serve at once, in all, when the process may hold
// `descriptor_limit` descriptors: every one but those kept for the rest of the service (the
// listener, bursts of accepted connections not yet counted, the tunnel, the log, the external
// commands' pipes). So many users at their own cap that they reach it leave no descriptor short.
std::size_t connection_cap(std::uint64_t descriptor_limit);
inline constexpr std::size_t kReservedDescriptors = 512;

// connection_cap() for this process's soft descriptor limit as it stands.
std::size_t connection_cap_of_this_process();

}  // namespace tarnwick::service

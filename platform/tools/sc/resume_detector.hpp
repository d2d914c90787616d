#pragma once
// When the service manager sends its power events, decided from what this host tells of a sleep:
// the login manager's signal before and after it, and the time the machine spent asleep, which
// the boot-time clock counts and the monotonic clock does not. Sans-IO: readings in, the power
// event to send out. One sleep gives one resume event, whichever of the two tells first.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick::sc {

class ResumeDetector {
 public:
  // `slept` is the machine's time asleep since boot (boot-time clock minus monotonic clock), as
  // in every reading below.
  explicit ResumeDetector(std::chrono::nanoseconds slept) : slept_(slept) {}

  // The login manager says the machine goes to sleep (true) or is awake again (false). Going to
  // sleep gives the suspend event; awake gives the resume event, unless the clocks told first.
  std::optional<std::uint32_t> on_sleep_signal(bool going_to_sleep, std::chrono::nanoseconds slept);

  // A look at the clocks: the resume event once the time asleep has grown by a sleep's worth.
  std::optional<std::uint32_t> on_clocks(std::chrono::nanoseconds slept);

 private:
  std::optional<std::uint32_t> resume(std::chrono::nanoseconds slept);
  bool slept_since(std::chrono::nanoseconds slept) const;

  std::chrono::nanoseconds slept_;  // the time asleep when the last sleep was accounted for
  bool going_to_sleep_ = false;     // told of a sleep whose resume is still to be sent
};

}  // namespace tarnwick::sc

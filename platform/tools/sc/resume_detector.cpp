#include "platform/tools/sc/resume_detector.hpp"

#include "platform/scm/service_status.hpp"

namespace tarnwick::sc {
namespace {

// The two clocks differ only by the time the kernel's timekeeping was suspended, and reading
// them one after the other adds microseconds; no real sleep is shorter than this.
constexpr std::chrono::milliseconds kShortestSleep{500};

}  // namespace

std::optional<std::uint32_t> ResumeDetector::on_sleep_signal(bool going_to_sleep,
                                                             std::chrono::nanoseconds slept) {
  if (going_to_sleep) {
    going_to_sleep_ = true;
    slept_ = slept;
    return platform::scm::kPbtApmSuspend;
  }
  // A sleep that failed after its announcement still ends with a resume, as on the platform.
  if (going_to_sleep_ || slept_since(slept)) return resume(slept);
  return std::nullopt;
}

std::optional<std::uint32_t> ResumeDetector::on_clocks(std::chrono::nanoseconds slept) {
  if (slept_since(slept)) return resume(slept);
  return std::nullopt;
}

std::optional<std::uint32_t> ResumeDetector::resume(std::chrono::nanoseconds slept) {
  going_to_sleep_ = false;
  slept_ = slept;
  return platform::scm::kPbtApmResumeAutomatic;
}

bool ResumeDetector::slept_since(std::chrono::nanoseconds slept) const {
  return slept - slept_ >= kShortestSleep;
}

}  // namespace tarnwick::sc

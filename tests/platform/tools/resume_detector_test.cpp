// When the supervisor sends power events for the machine's sleeps: on the login manager's signal
// and on the time asleep that the clocks show, one resume per sleep whichever tells first.
#include "platform/tools/sc/resume_detector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/scm/service_status.hpp"

using namespace std::chrono_literals;
using tarnwick::sc::ResumeDetector;
namespace scm = tarnwick::platform::scm;

namespace {

// Drives a ResumeDetector through tables of steps, each either a clock reading or a login manager
// signal, and compares the event each call returns with the step's expected one. Every case starts
// a fresh detector with the time asleep already counted, so sleep before the start is never
// reported. Together the cases show one resume per sleep, whichever source tells first.
enum class Told { kClocks, kGoingToSleep, kAwake };

struct Step {
  Told told;
  std::chrono::milliseconds slept;  // the time asleep since boot at that moment
  std::optional<std::uint32_t> event;
};

struct Case {
  const char* name;
  // The time asleep when the detector starts: in the first case 100s, so a reading of 100s tells
  // nothing while 130s tells a resume.
  std::chrono::milliseconds slept_at_start;
  std::vector<Step> steps;
};

// An empty optional: the step must return no event.
constexpr std::optional<std::uint32_t> kNothing;
constexpr std::optional<std::uint32_t> kSuspend = scm::kPbtApmSuspend;
constexpr std::optional<std::uint32_t> kResume = scm::kPbtApmResumeAutomatic;

TEST(ResumeDetector, OneResumePerSleepFromWhicheverTellsFirst) {
  const std::vector<Case> cases = {
      {"the clocks alone, with the time asleep before the start",
       100s,
       {{Told::kClocks, 100s, kNothing},
        {Told::kClocks, 100'001ms, kNothing},  // the two readings' own skew
        {Told::kClocks, 130s, kResume},
        {Told::kClocks, 130s, kNothing},
        {Told::kClocks, 190s, kResume}}},
      {"the signal first, the clocks after it",
       0s,
       {{Told::kGoingToSleep, 0s, kSuspend}, {Told::kAwake, 60s, kResume}, {Told::kClocks, 60s, kNothing}}},
      {"the clocks first, the signal after them",
       0s,
       {{Told::kGoingToSleep, 0s, kSuspend}, {Told::kClocks, 60s, kResume}, {Told::kAwake, 60s, kNothing}}},
      {"a sleep that failed after its announcement",
       0s,
       {{Told::kGoingToSleep, 0s, kSuspend}, {Told::kAwake, 0s, kResume}, {Told::kClocks, 0s, kNothing}}},
      {"awake without an announcement",
       0s,
       {{Told::kAwake, 0s, kNothing}, {Told::kAwake, 5s, kResume}, {Told::kAwake, 5s, kNothing}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeDetector detector(c.slept_at_start);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = c.steps[i];
      // A clock step passes only the time asleep; a signal step also passes true for going to
      // sleep and false for awake.
      const auto event = step.told == Told::kClocks
                             ? detector.on_clocks(step.slept)
                             : detector.on_sleep_signal(step.told == Told::kGoingToSleep, step.slept);
      EXPECT_EQ(event, step.event);
    }
  }
}

}  // namespace

/*
 * Checks on_service_control against a table of control codes and power event types, looking at the
 * value returned, whether the StopSignal is set and how often the resume callback runs. In the
 * table, stop and shutdown set the signal and return 0, the three resume events call resume, the
 * other listed power events return 0 and do nothing, and unknown events or other controls return
 * 120. A second test requires that a stop once set stays set through later controls and leaves its
 * descriptor readable.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include "platform/scm/service_status.hpp"
#include "service/host/service_host.hpp"

namespace {

namespace scm = tarnwick::platform::scm;
using tarnwick::service::on_service_control;

// Each row has its own StopSignal and counter, so no row's outcome can come from an earlier one.
TEST(ControlHandler, FollowsTheControlTable) {
  const struct {
    std::uint32_t control;
    std::uint32_t event_type;
    std::uint32_t result;
    bool stops;
    bool resumes;
  } rows[] = {
      {scm::kControlStop, 0, 0, true, false},
      {scm::kControlShutdown, 0, 0, true, false},
      {scm::kControlPowerEvent, scm::kPbtApmResumeAutomatic, 0, false, true},
      {scm::kControlPowerEvent, scm::kPbtApmResumeSuspend, 0, false, true},
      {scm::kControlPowerEvent, scm::kPbtApmResumeCritical, 0, false, true},
      {scm::kControlPowerEvent, scm::kPbtApmQuerySuspend, 0, false, false},
      {scm::kControlPowerEvent, scm::kPbtApmQuerySuspendFailed, 0, false, false},
      {scm::kControlPowerEvent, scm::kPbtApmSuspend, 0, false, false},
      {scm::kControlPowerEvent, scm::kPbtApmBatteryLow, 0, false, false},
      {scm::kControlPowerEvent, scm::kPbtApmPowerStatusChange, 0, false, false},
      {scm::kControlPowerEvent, scm::kPbtApmOemEvent, 0, false, false},
      {scm::kControlPowerEvent, scm::kPbtPowerSettingChange, 0, false, false},
      {scm::kControlPowerEvent, 99, 120, false, false},
      {scm::kControlPowerEvent, 1, 120, false, false},
      {scm::kControlInterrogate, 0, 120, false, false},
      {scm::kControlPause, 0, 120, false, false},
      {scm::kControlContinue, 0, 120, false, false},
      {scm::kControlPreshutdown, 0, 120, false, false},
      {200, 0, 120, false, false},
  };
  for (const auto& row : rows) {
    tarnwick::service::StopSignal stop;
    int resumes = 0;
    EXPECT_EQ(on_service_control(row.control, row.event_type, stop, [&] { ++resumes; }), row.result)
        << row.control << "/" << row.event_type;
    EXPECT_EQ(stop.is_set(), row.stops) << row.control << "/" << row.event_type;
    EXPECT_EQ(resumes, row.resumes ? 1 : 0) << row.control << "/" << row.event_type;
  }
}

TEST(ControlHandler, StopFlagIsNeverSetBack) {
  tarnwick::service::StopSignal stop;
  on_service_control(scm::kControlStop, 0, stop, [] {});
  on_service_control(scm::kControlInterrogate, 0, stop, [] {});
  on_service_control(scm::kControlPowerEvent, scm::kPbtApmResumeAutomatic, stop, [] {});
  EXPECT_TRUE(stop.is_set());
  // A zero time-out checks readiness without waiting; 1 means the descriptor is readable now.
  pollfd seen{stop.descriptor(), POLLIN, 0};  // what the waiting accept loops wake on
  EXPECT_EQ(::poll(&seen, 1, 0), 1);
}

}  // namespace

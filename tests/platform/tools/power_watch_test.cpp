// The supervisor's power watch on a machine without a system bus: after each jump of the
// real-time clock it looks at the time asleep, and tells a resume only when that has grown.
#include "platform/tools/sc/power_watch.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/scm/service_status.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using tarnwick::platform::Descriptor;
using tarnwick::sc::PowerWatch;
using tarnwick::test_support::eventually;
using tarnwick::test_support::readable;
using tarnwick::test_support::ScopedEnv;

namespace {

TEST(PowerWatch, WithoutABusEachJumpOfTheClocksAfterASleepTellsOneResume) {
  const ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  const Descriptor jumps(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(jumps.valid());
  std::atomic<long> asleep_ms{5000};
  std::atomic<int> looks{0};
  auto watch = PowerWatch::start_on({Descriptor(::dup(jumps.get())), [&] {
                                       ++looks;
                                       return std::chrono::milliseconds(asleep_ms.load());
                                     }});
  ASSERT_NE(watch, nullptr);
  const auto jump = [&] {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(jumps.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  };

  // A clock set by hand: the clocks are looked at, and tell nothing.
  jump();
  ASSERT_TRUE(eventually([&] { return looks == 2; }, 60s));
  // A resume, twice.
  for (const long slept_ms : {65'000L, 70'000L}) {
    asleep_ms = slept_ms;
    jump();
    ASSERT_TRUE(readable(watch->ready_fd(), 10'000));
    EXPECT_EQ(watch->take(), std::vector<std::uint32_t>{tarnwick::platform::scm::kPbtApmResumeAutomatic});
  }
  EXPECT_FALSE(readable(watch->ready_fd(), 0));
  watch.reset();  // its thread ends and is joined
}

}  // namespace

// The real service when nothing happens: with no client and no tunnel, and with a tunnel to
// Debian's wireguard-go that carries nothing, its threads all sleep nearly all the time. A
// service that runs all day on a laptop must not wake the processor for nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/service/tunnel/service_checks.hpp"
#include "tests/support/proc_info.hpp"

using namespace std::chrono_literals;
using namespace tarnwick::tunnel::test;

namespace {

constexpr auto kWindow = 20s;

class IdleWakeupsTest : public ServiceWithServerTest {
 protected:
  // How many times a second the service's threads went to sleep in the kernel over kWindow,
  // once the threads of the requests before it have ended (they linger a second).
  double wakeups_per_second() const {
    std::this_thread::sleep_for(3s);
    const pid_t service = topology_.service_pid();
    const long before = tarnwick::test_support::voluntary_switches(service);
    std::this_thread::sleep_for(kWindow);
    const long after = tarnwick::test_support::voluntary_switches(service);
    EXPECT_GT(before, 0);
    return static_cast<double>(after - before) / std::chrono::duration<double>(kWindow).count();
  }
};

TEST_F(IdleWakeupsTest, WithoutClientOrTunnelTheServiceWakesAtMostTwiceASecond) {
  const double rate = wakeups_per_second();
  RecordProperty("wakeups_per_second", std::to_string(rate));
  EXPECT_LE(rate, 2.0);
  EXPECT_EQ(topology_.request(R"("Status")"), kDown);  // asleep, not gone
}

TEST_F(IdleWakeupsTest, WithAQuietTunnelTheServiceWakesAtMostSevenTimesASecond) {
  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("10.66.0.0/24"), false)), kOk);
  ASSERT_TRUE(ping(topology_, "10.66.0.1"));
  const double rate = wakeups_per_second();
  RecordProperty("wakeups_per_second", std::to_string(rate));
  EXPECT_LE(rate, 7.0);
  const auto now = status(topology_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->connected);
}

}  // namespace

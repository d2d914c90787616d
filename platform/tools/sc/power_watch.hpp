#pragma once
// Watches this host for the machine going to sleep and waking up, on a thread of its own, and
// hands the supervisor the power events the service manager sends for them. Two sources, either
// enough: the login manager's PrepareForSleep signal on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// names another bus), and the real-time clock's jump on a resume, after which the clocks tell
// whether the machine slept. A machine without a system bus still sees its resumes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files/descriptor.hpp"
#include "platform/tools/sc/resume_detector.hpp"

namespace tarnwick::sc {

class PowerWatch {
 public:
  // What tells of a resume without the bus: a descriptor that becomes readable when the real-time
  // clock jumps, and the machine's time asleep since boot.
  struct Clocks {
    platform::Descriptor jumps;
    std::function<std::chrono::nanoseconds()> time_asleep;
  };

  // Null when its thread or descriptors could not be made: the service then gets no power events.
  static std::unique_ptr<PowerWatch> start();
  // The same on clocks of the caller's, which the watch then owns; start() gives it the host's.
  static std::unique_ptr<PowerWatch> start_on(Clocks clocks);
  // Ends the thread and waits for it.
  ~PowerWatch();
  PowerWatch(const PowerWatch&) = delete;
  PowerWatch& operator=(const PowerWatch&) = delete;

  // Readable while events wait to be taken.
  int ready_fd() const { return ready_.get(); }
  // The power-event types told since the last call, in their order.
  std::vector<std::uint32_t> take();

 private:
  struct Loop;  // the thread's own main loop and what is attached to it
  PowerWatch(platform::Descriptor ready, platform::Descriptor stop, Clocks clocks);
  void run();
  void connect_to_login_manager(Loop& loop);
  void tell(std::optional<std::uint32_t> event);
  void on_clock_jump();
  void on_sleep_signal(bool going_to_sleep);

  platform::Descriptor ready_;
  platform::Descriptor stop_;
  Clocks clocks_;
  ResumeDetector detector_;  // the thread's alone
  std::mutex mutex_;
  std::vector<std::uint32_t> events_;
  std::jthread thread_;  // last: it starts once everything it uses is in place
};

}  // namespace tarnwick::sc

#pragma once
// The service's stop: set once by the control handler and never cleared. Besides the flag, a
// descriptor becomes readable when it is set, so that a thread waiting on the listener sees the
// stop at once instead of waking now and then to look at the flag.
#include <atomic>

#include "platform/files/descriptor.hpp"

namespace tarnwick::service {

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Never blocks and never fails: the control handler may call it.
  void set();
  bool is_set() const { return set_.load(std::memory_order_relaxed); }
  // Readable once set, and from then on; -1 when the system gave none, and the waiters then look
  // at the flag on a short period instead.
  int descriptor() const { return event_.get(); }

 private:
  std::atomic<bool> set_{false};
  platform::Descriptor event_;
};

}  // namespace tarnwick::service

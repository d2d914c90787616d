#pragma once
// A process a test started, held so that it never outlives the test: when the holder goes it ends
// the process its own way (SIGKILL unless told otherwise) and reaps it, unless the test saw it end
// already. Once reaped it is never signalled again, so a reused pid is safe.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace tarnwick::test_support {

class Child {
 public:
  // How the holder makes the process end: a signal sent to it, or a step of the test's own after
  // which the process ends by itself; either way the holder then waits for it.
  using Ending = std::function<void(pid_t)>;
  static Ending by_signal(int signum);

  Child() = default;
  // Holds `pid`; holds nothing when it is not above 0 (a start that failed).
  explicit Child(pid_t pid, Ending ending = by_signal(SIGKILL));
  ~Child() { stop(); }
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  bool started() const { return pid_ > 0; }
  // The process's id, -1 when nothing was started.
  pid_t pid() const { return pid_; }
  // True while the process has not been seen to end.
  bool running();
  // Its wait status once it ended within `bound`; none, and left running, when it did not.
  std::optional<int> wait_for(std::chrono::milliseconds bound);
  // Its wait status once it ended, however long that takes.
  std::optional<int> wait();
  // Ends it the holder's way and reaps it; its wait status (none when nothing was started).
  std::optional<int> stop();
  // Ends it with `signum` instead and reaps it.
  std::optional<int> stop_with(int signum);

 private:
  // Reaps it when it has ended (blocking when `block`); true once its status is known.
  bool reap(bool block);

  pid_t pid_ = -1;
  Ending ending_;
  std::optional<int> status_;
};

// The exit code of a wait status; -1 when a signal ended the process.
int exit_code_of(int status);

}  // namespace tarnwick::test_support

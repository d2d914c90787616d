#pragma once
// What a desktop sends at log-out (SIGTERM), a terminal's Ctrl+C (SIGINT) and the end of the
// terminal itself (SIGHUP), caught from the moment a program starts building its application, so
// that none of them ends it behind its exit handling's back. GLib's own handler only wakes the
// default main context; what follows runs there. The first signal is taken: from then on each of
// them has its own action again, and a second one ends the process at once.
#include <functional>
#include <vector>

namespace tarnwick::webview {

class ExitSignals {
 public:
  ExitSignals();
  ~ExitSignals();  // stops watching; each signal gets its own action back
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // `handler` runs on the default main context when the first signal is dispatched there. A
  // signal taken before this call is not run again: arrived() tells of it.
  void on_signal(std::function<void()> handler);
  // True once a signal was taken, with or without a handler.
  bool arrived() const { return arrived_; }
  void stop();

 private:
  static int dispatched(void* self);

  std::vector<unsigned> sources_;
  std::function<void()> handler_;
  bool arrived_ = false;
};

}  // namespace tarnwick::webview

#include "lib/webview/exit_signals.hpp"

#include <glib-unix.h>
#include <signal.h>

namespace tarnwick::webview {
namespace {
constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};
}  // namespace

ExitSignals::ExitSignals() {
  for (const int signum : kExitSignals) sources_.push_back(g_unix_signal_add(signum, dispatched, this));
}

ExitSignals::~ExitSignals() { stop(); }

void ExitSignals::on_signal(std::function<void()> handler) { handler_ = std::move(handler); }

void ExitSignals::stop() {
  if (sources_.empty()) return;
  for (const unsigned id : sources_) g_source_remove(id);
  sources_.clear();
  // GLib gives a signal its own action back only once the last watch's source is finalized, which
  // for the one being dispatched is after the exit handling: a second signal during it must end
  // the process at once.
  for (const int signum : kExitSignals) ::signal(signum, SIG_DFL);
}

int ExitSignals::dispatched(void* self) {
  auto* signals = static_cast<ExitSignals*>(self);
  signals->stop();
  signals->arrived_ = true;
  if (signals->handler_) signals->handler_();
  return G_SOURCE_REMOVE;
}

}  // namespace tarnwick::webview

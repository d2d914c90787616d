#include "service/host/service_host.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/errors/win32_errors.hpp"
#include "platform/scm/service_dispatcher.hpp"
#include "platform/scm/service_status.hpp"
#include "protocol/protocol.hpp"
#include "service/log/service_log.hpp"
#include "service/tunnel/runtime.hpp"

namespace tarnwick::service {
namespace scm = platform::scm;
namespace win32 = platform::win32;
namespace {

constexpr auto kDeferredCleanupDelay = std::chrono::seconds(60);
// Allocator arenas shared by all threads: enough for the packet loop and a few requests at once.
constexpr int kAllocatorArenas = 2;

scm::ServiceStatus status_of(std::uint32_t state) {
  scm::ServiceStatus status;
  status.service_type = scm::kServiceWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = kControlsAccepted;
  return status;
}

// The final report of a service that could not do its work, so that the service manager shows it
// stopped for a reason and not as a clean stop.
scm::ServiceStatus stopped_with(std::uint32_t service_specific_exit_code) {
  auto status = status_of(scm::kServiceStopped);
  status.win32_exit_code = scm::kErrorServiceSpecificError;
  status.service_specific_exit_code = service_specific_exit_code;
  return status;
}

// Runs `body` on a thread nobody joins. The service host never waits for these: a resume thread
// may wait long for the tunnel lock, and the delayed clean-up sleeps a minute. If no thread can be
// had, the work is skipped: the idle cut still ends a stale tunnel, and the start-up clean-up
// has already run.
void start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
  }
}

// Every client connection holds a descriptor. The soft limit a service is started with (1024 as
// a rule) would run out before the connection caps turn anyone away, and then nobody is answered.
void raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// The request server of this process, building its tunnels on `runtime` with the real engine.
ipc::RequestServer server_on(tunnel::Runtime* runtime) {
  ipc::ServerSettings settings;
  settings.runtime = runtime;
  return ipc::RequestServer(std::move(settings));
}

}  // namespace

std::uint32_t on_service_control(std::uint32_t control, std::uint32_t event_type, ipc::StopSignal& stop,
                                 const std::function<void()>& start_resume) {
  switch (control) {
    case scm::kControlStop:
    case scm::kControlShutdown: stop.set(); return win32::kNoError;
    case scm::kControlPowerEvent:
      switch (event_type) {
        case scm::kPbtApmResumeAutomatic:
        case scm::kPbtApmResumeSuspend:
        case scm::kPbtApmResumeCritical: start_resume(); return win32::kNoError;
        case scm::kPbtApmQuerySuspend:
        case scm::kPbtApmQuerySuspendFailed:
        case scm::kPbtApmSuspend:
        case scm::kPbtApmBatteryLow:
        case scm::kPbtApmPowerStatusChange:
        case scm::kPbtApmOemEvent:
        case scm::kPbtPowerSettingChange: return win32::kNoError;
        default: return win32::kErrorCallNotImplemented;
      }
    default: return win32::kErrorCallNotImplemented;
  }
}

void on_resume(ipc::RequestServer server) {
  service_log::write("réveil détecté — nettoyage du tunnel résiduel");
  server.stop_current_tunnel();
}

void deferred_cleanup(ipc::RequestServer server) {
  std::this_thread::sleep_for(kDeferredCleanupDelay);
  // A tunnel brought up meanwhile owns the adapter and routes the clean-up would remove.
  if (server.cleanup_orphans_unless_tunnel_up()) {
    service_log::write("nettoyage orphelin différé (60 s) effectué");
  } else {
    service_log::write("nettoyage orphelin différé (60 s) ignoré : tunnel actif");
  }
}

void run_service(std::vector<std::string> /*arguments*/) {
  auto stop = std::make_shared<ipc::StopSignal>();
  // The server is there before the control handler, which may hand it a resume at once. Without
  // a runtime it still takes the clean-ups; the service then stops before serving.
  auto runtime = tunnel::Runtime::build();
  auto server = server_on(runtime ? runtime->get() : nullptr);
  const auto handle = scm::register_service_ctrl_handler(
      ipc::kServiceName, [stop, server](std::uint32_t control, std::uint32_t event_type, const void*) {
        return on_service_control(control, event_type, *stop,
                                  [server] { start_detached([server] { on_resume(server); }); });
      });
  if (!handle) return;

  scm::set_service_status(*handle, status_of(scm::kServiceRunning));
  (void)server.cleanup_orphans_unless_tunnel_up();  // nothing is served yet: it always runs
  start_detached([server] { deferred_cleanup(server); });

  if (!runtime) {
    scm::set_service_status(*handle, status_of(scm::kServiceStopped));
    return;
  }
  const auto served = server.run(*stop);
  // Standard error goes nowhere under the service manager: the log is where the cause is seen.
  if (!served) service_log::write(served.error());
  server.stop_current_tunnel();
  scm::set_service_status(
      *handle, served ? status_of(scm::kServiceStopped) : stopped_with(kExitRequestPortUnavailable));
  (*runtime)->shutdown();
}

int service_entry(int argc, char** argv) {
  // Each connection has a thread of its own; without a bound every one of them may get an
  // allocator arena of its own, whose memory stays with the process after a burst.
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  raise_descriptor_limit();
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--foreground") {
      ipc::StopSignal stop;
      auto runtime = tunnel::Runtime::build();
      if (!runtime) {
        std::cerr << "runtime asynchrone : " << runtime.error() << "\n";
        std::abort();
      }
      // A server that gives up has written why on standard error already: the console shows it.
      (void)server_on(runtime->get()).run(stop);
      (*runtime)->shutdown();
      return 0;
    }
  }
  const auto dispatched = scm::start_service_ctrl_dispatcher(ipc::kServiceName, &run_service);
  if (!dispatched) {
    std::cerr << "Error: StartServiceCtrlDispatcher : " << dispatched.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::service

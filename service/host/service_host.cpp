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
#include "protocol/profile.hpp"
#include "protocol/protocol.hpp"
#include "service/host/host_threads.hpp"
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

// Every client connection holds a descriptor. The soft limit a service is started with (1024 as
// a rule) would run out before the connection caps turn anyone away, and then nobody is answered.
void raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

std::uint32_t on_service_control(std::uint32_t control, std::uint32_t event_type, StopSignal& stop,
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

void on_resume(const service_log::Log& log, TunnelKeeper& tunnel) {
  log.write("réveil détecté — nettoyage du tunnel résiduel");
  tunnel.stop_current_tunnel();
}

void deferred_cleanup(const service_log::Log& log, TunnelKeeper& tunnel, std::stop_token stop) {
  // A service that stops within the minute has nothing left to clean up after.
  if (!sleep_unless_stopped(std::move(stop), kDeferredCleanupDelay)) return;
  // A tunnel brought up meanwhile owns the adapter and routes the clean-up would remove.
  if (tunnel.cleanup_orphans_unless_tunnel_up()) {
    log.write("nettoyage orphelin différé (60 s) effectué");
  } else {
    log.write("nettoyage orphelin différé (60 s) ignoré : tunnel actif");
  }
}

void run_service(const platform::Places& places, const service_log::Log& log,
                 std::vector<std::string> /*arguments*/) {
  auto stop = std::make_shared<StopSignal>();
  // The tunnel and the host's threads are there before the control handler, which may start a
  // resume at once; they are shared with it, since the dispatcher may still be running it as this
  // routine returns. Without a runtime the tunnel still takes the clean-ups; the service then
  // stops before serving.
  auto runtime = tunnel::Runtime::build(log);
  auto tunnel = std::make_shared<TunnelKeeper>(TunnelEngine::real(places, log), places, log,
                                               runtime ? runtime->get() : nullptr);
  auto threads = std::make_shared<HostThreads>();
  const auto handle = scm::register_service_ctrl_handler(
      request_protocol::kServiceName,
      [&log, stop, tunnel, threads](std::uint32_t control, std::uint32_t event_type, const void*) {
        return on_service_control(control, event_type, *stop, [&] {
          // Once the stop has begun, a resume has nothing left to cut.
          (void)threads->start([&log, tunnel](std::stop_token) { on_resume(log, *tunnel); });
        });
      });
  if (!handle) return;

  scm::set_service_status(*handle, status_of(scm::kServiceRunning));
  (void)tunnel->cleanup_orphans_unless_tunnel_up();  // nothing is served yet: it always runs
  // Without a thread for it, the start-up clean-up has run and the idle cut still ends a stale
  // tunnel.
  (void)threads->start(
      [&log, tunnel](std::stop_token stopping) { deferred_cleanup(log, *tunnel, std::move(stopping)); });

  if (!runtime) {
    threads->close();
    scm::set_service_status(*handle, status_of(scm::kServiceStopped));
    return;
  }
  RequestServer server(*tunnel);
  const auto served = server.run(*stop);
  // Standard error goes nowhere under the service manager: the log is where the cause is seen.
  if (!served) log.write(served.error());
  tunnel->stop_current_tunnel();
  // Everything the service started has ended before it says it has stopped.
  server.close();
  threads->close();
  scm::set_service_status(
      *handle, served ? status_of(scm::kServiceStopped) : stopped_with(kExitRequestPortUnavailable));
  (*runtime)->shutdown();
}

int service_entry(int argc, char** argv) {
  // Each connection has a thread of its own; without a bound every one of them may get an
  // allocator arena of its own, whose memory stays with the process after a burst.
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  raise_descriptor_limit();
  // The one reading of the environment: everything below works in these places, and writes to
  // the one log in them, which outlives every thread of the service.
  const auto places = platform::places_from_environment();
  const service_log::Log log(profile::service_log(places));
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--foreground") {
      StopSignal stop;
      auto runtime = tunnel::Runtime::build(log);
      if (!runtime) {
        std::cerr << "runtime asynchrone : " << runtime.error() << "\n";
        std::abort();
      }
      TunnelKeeper tunnel(TunnelEngine::real(places, log), places, log, runtime->get());
      {
        RequestServer server(tunnel);
        // A server that gives up has written why on standard error already: the console shows it.
        (void)server.run(stop);
      }
      (*runtime)->shutdown();
      return 0;
    }
  }
  const auto dispatched = scm::start_service_ctrl_dispatcher(
      request_protocol::kServiceName, [&places, &log](std::vector<std::string> arguments) {
        run_service(places, log, std::move(arguments));
      });
  if (!dispatched) {
    std::cerr << "Error: StartServiceCtrlDispatcher : " << dispatched.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::service

#pragma once
// The service's request server: the loopback port of the local request protocol, the token
// check, Connect / Disconnect / Status on the one tunnel, and the idle cut of a tunnel whose
// client has gone quiet.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "src/ipc/clock.hpp"
#include "src/ipc/connection_count.hpp"
#include "src/ipc/protocol.hpp"
#include "src/ipc/tunnel_slot.hpp"
#include "src/tunnel/tunnel.hpp"

namespace tarnwick::ipc {

// How the server builds and removes tunnels; the service uses the tunnel engine's own functions.
struct TunnelEngine {
  std::function<std::expected<tunnel::Tunnel, std::string>(tunnel::Runtime* runtime, std::string_view config,
                                                           bool kill_switch)>
      start;
  std::function<void(tunnel::Tunnel)> stop;
  std::function<void()> cleanup_orphans;

  static TunnelEngine real();
};

struct ServerSettings {
  std::string address = std::string(kEndpointAddress);
  std::uint16_t port = kEndpointPort;  // 0 lets the system choose (tests)
  // The whole request line must have arrived within this time of the accept.
  std::chrono::milliseconds read_timeout{60'000};
  // Connections being served at once, in all and per user; a connection past either is closed
  // at once, so one user's idle or slow connections cannot take the door from another. The total
  // follows the descriptors the process may hold, so it is users' own caps that turn them away.
  std::size_t max_connections = connection_cap_of_this_process();
  std::size_t max_connections_per_user = 64;
  Clock* clock = &Clock::system();
  TunnelEngine engine = TunnelEngine::real();
  // Told the bound port once the listener is ready.
  std::function<void(std::uint16_t)> on_listening;
};

// A tunnel is cut once the last authenticated request is this old; the log line of the cut says
// "45 s", a text that log readers know byte for byte, so the two differ on purpose.
inline constexpr std::int64_t kIdleCutSeconds = 46;
inline constexpr int kIdleCheckEveryTurns = 20;
inline constexpr std::chrono::milliseconds kConnectLockDeadline{8000};
inline constexpr std::chrono::milliseconds kDisconnectLockDeadline{4000};
inline constexpr std::chrono::milliseconds kStatusLockDeadline{2500};
inline constexpr std::chrono::milliseconds kLockRetryPause{50};

class RequestServer {
 public:
  explicit RequestServer(ServerSettings settings = {});

  // The instance the service program runs.
  static RequestServer& process();

  // Binds, serves until `stop` is seen set, closes the listener and returns. Returns at once,
  // after a line on standard error, if the address cannot be bound; that line is then the error.
  // Connections still being served carry on after the return.
  std::expected<void, std::string> run(const std::atomic<bool>& stop, tunnel::Runtime* runtime);

  // One accepted connection, from its first byte to closing it; takes ownership of `fd`. The
  // token is the one of `owner`, the user behind the connection; without one the request is
  // refused with AUTH_FAILED. The tunnel belongs to the user whose Connect built it: while it
  // stands, every request of another user is refused with AUTH_FAILED too, and changes nothing.
  void serve_request(int fd, std::optional<uid_t> owner, tunnel::Runtime* runtime);

  // The held tunnel lock, or "SERVICE_BUSY" once the deadline has passed. A poisoned lock counts
  // as not obtained.
  std::expected<TunnelSlot::Guard, std::string> lock_tunnel_timeout(std::chrono::milliseconds deadline);

  // Empties the slot and stops its tunnel, waiting for the lock as long as it takes (a poisoned
  // lock is still taken: the tunnel must not outlive the service).
  void stop_current_tunnel();

  // The accept loop's periodic check: cuts the tunnel once the last authenticated request is
  // kIdleCutSeconds old, unless the lock is busy or poisoned.
  void idle_check();

  // The delayed clean-up of an earlier run's leftovers, which must not touch a tunnel a Connect
  // has brought up since: runs the orphan clean-up under the tunnel lock only while the slot is
  // empty. Returns whether it ran.
  bool cleanup_orphans_unless_tunnel_up();

  std::int64_t last_activity() const;

 private:
  // Finds the owners of a burst of accepted connections, then counts each and gives it a
  // thread, or closes it at once past a cap; takes ownership of the descriptors.
  void admit(std::span<const int> burst, tunnel::Runtime* runtime);
  // Takes bursts of connections from `listener` and admits them until `stop` is seen set;
  // `checks_idle` makes it the loop that runs the idle cut.
  void accept_loop(int listener, const std::atomic<bool>& stop, tunnel::Runtime* runtime, bool checks_idle);
  void release(std::optional<uid_t> owner);

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The process instance's run and stop, as the service host calls them.
std::expected<void, std::string> run_ipc_server(const std::atomic<bool>& stop, tunnel::Runtime* runtime);
void stop_current_tunnel();

}  // namespace tarnwick::ipc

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

#include "protocol/protocol.hpp"
#include "service/server/clock.hpp"
#include "service/server/connection_count.hpp"
#include "service/server/stop_signal.hpp"
#include "service/server/tunnel_slot.hpp"
#include "service/tunnel/tunnel.hpp"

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
  // What the engine builds tunnels on; the real engine refuses a Connect without one.
  tunnel::Runtime* runtime = nullptr;
  TunnelEngine engine = TunnelEngine::real();
  // Told the bound port once the listener is ready.
  std::function<void(std::uint16_t)> on_listening;
};

// A tunnel is cut once the last authenticated request is this old; the log line of the cut says
// "45 s", a text that log readers know byte for byte, so the two differ on purpose.
inline constexpr std::int64_t kIdleCutSeconds = 46;
inline constexpr std::chrono::milliseconds kIdleCheckPeriod{2000};
inline constexpr std::chrono::milliseconds kConnectLockDeadline{8000};
inline constexpr std::chrono::milliseconds kDisconnectLockDeadline{4000};
inline constexpr std::chrono::milliseconds kStatusLockDeadline{2500};
inline constexpr std::chrono::milliseconds kLockRetryPause{50};

// A handle on the one server: copies share its slot, counts and settings, so that a connection
// thread, or a thread the service host starts, may outlive the copy it was given.
class RequestServer {
 public:
  explicit RequestServer(ServerSettings settings = {});

  // Binds, serves until `stop` is set, closes the listener and returns. Returns at once, after a
  // line on standard error, if the address cannot be bound; that line is then the error. While
  // nothing happens, nothing wakes but the idle check, every kIdleCheckPeriod. Connections still
  // being served carry on after the return, but none of their requests is carried out any more:
  // from then on each is answered SERVICE_BUSY without the engine, or the runtime it was given
  // and that its owner may now free, being touched.
  std::expected<void, std::string> run(const StopSignal& stop);

  // One accepted connection, from its first byte to closing it; takes ownership of `fd`: reads
  // the request line within the read time-out, writes its answer, and drains what a client that
  // sent too much still sends. A connection that fails or times out is closed without a reply.
  void serve_request(int fd, std::optional<uid_t> owner);

  // The reply line to one request line (without its line feed) of `caller`, the user behind the
  // connection; a line longer than kMaxRequestLine is refused as invalid. The token is the one
  // of `caller`; without one the request is refused with AUTH_FAILED. The tunnel belongs to the
  // user whose Connect built it: while it stands, every request of another user is refused with
  // AUTH_FAILED too, and changes nothing. Empty when not even a refusal can be written (out of
  // memory before any tunnel work): the connection then closes without a reply.
  std::string answer(std::string line, std::optional<uid_t> caller);

  // The held tunnel lock, or "SERVICE_BUSY" once the deadline has passed, or at once when the
  // server has stopped serving. A poisoned lock counts as not obtained.
  std::expected<TunnelSlot::Guard, std::string> lock_tunnel_timeout(std::chrono::milliseconds deadline);

  // Empties the slot and stops its tunnel, waiting for the lock as long as it takes (a poisoned
  // lock is still taken: the tunnel must not outlive the service).
  void stop_current_tunnel();

  // The accept loop's check, every kIdleCheckPeriod: cuts the tunnel once the last authenticated request is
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
  void admit(std::span<const int> burst);
  // Takes bursts of connections from `listener` and admits them until `stop` is set;
  // `checks_idle` makes it the loop that runs the idle cut.
  void accept_loop(int listener, const StopSignal& stop, bool checks_idle);
  void release(std::optional<uid_t> owner);
  // Whether the envelope carries the token of `caller`, and no other user's tunnel stands.
  bool authorised(const IpcEnvelope& envelope, std::optional<uid_t> caller) const;
  // The reply line to an authorised request of `user`: counted as activity, its time logged once
  // the lock was had. A failure that unwinds through it is logged and answered as internal.
  std::string reply_to(Request& request, uid_t user);

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::ipc

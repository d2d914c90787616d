#pragma once
// The tunnel's data path: IP packets from the adapter are sealed and sent to the server, the
// server's datagrams are opened and their packets written into the adapter, and the protocol's
// timers run once a second. One task per tunnel, on a thread of its own that the service's runtime
// runs and joins.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/wintun/binding.hpp"
#include "service/log/service_log.hpp"
#include "service/tunnel/config.hpp"
#include "service/tunnel/runtime.hpp"
#include "service/tunnel/server_reach.hpp"
#include "service/tunnel/udp_socket.hpp"

namespace tarnwick::tunnel {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the loop counts, shared with the tunnel: `rx` bytes of the packets handed to the adapter,
// `tx` bytes of the packets read from it, `reached` the server's non-empty datagrams.
struct LoopCounters {
  Counter rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  Counter tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ServerReach> reached = std::make_shared<ServerReach>();
};

// The handle of a running loop: aborting stops it at its next wait (pending sends included).
// Dropping the handle leaves the loop running.
class LoopTask {
 public:
  LoopTask() = default;
  void abort();
  // Aborts the loop and returns once it has let go of everything it holds (the packet session,
  // the socket) and written its last lines. Called on the loop's own thread, where waiting could
  // only deadlock, it aborts and returns. Nothing to do for a handle of no loop.
  void stop();
  // Whether the loop has stopped, aborted or on its own (the adapter gone, the socket unusable);
  // false for a handle of no loop.
  bool ended() const;
  // Whether the system has refused every datagram of the loop for longer than the protocol gives
  // a handshake attempt; false again once one leaves. False for a handle of no loop.
  bool cut_off() const;

  struct Control;

 private:
  friend std::expected<LoopTask, std::string> spawn_loop(Runtime&, const service_log::Log&,
                                                         const TunnelConfig&,
                                                         std::shared_ptr<wintun::Session>, LoopCounters,
                                                         UdpSocket);
  std::shared_ptr<Control> control_;
};

// Builds the loop, its WireGuard state first, and starts it on the runtime. `socket` is connected
// to the configuration's endpoint. Fails, with a text of its own, when the state or the loop's
// descriptors cannot be had: a key the peer refuses is an error of the start, not a silence. The
// loop's lines go to `log`, which outlives the runtime.
std::expected<LoopTask, std::string> spawn_loop(Runtime& runtime, const service_log::Log& log,
                                                const TunnelConfig& config,
                                                std::shared_ptr<wintun::Session> session,
                                                LoopCounters counters, UdpSocket socket);

}  // namespace tarnwick::tunnel

#pragma once
// The tunnel's data path: IP packets from the adapter are sealed and sent to the server, the
// server's datagrams are opened and their packets written into the adapter, and the protocol's
// timers run once a second. One task on the service's runtime per tunnel.
#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/io_context.hpp>

#include "platform/wintun/binding.hpp"
#include "src/tunnel/config.hpp"

namespace tarnwick::tunnel {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The handle of a running loop: aborting stops it at its next wait (pending sends included).
// Dropping the handle leaves the loop running.
class LoopTask {
 public:
  LoopTask() = default;
  void abort();

  struct Control;

 private:
  friend LoopTask spawn_loop(asio::io_context&, TunnelConfig, std::shared_ptr<wintun::Session>, Counter, Counter,
                             Counter, asio::ip::udp::socket);
  std::shared_ptr<Control> control_;
};

// Starts run_loop on the context. `socket` is connected to the configuration's endpoint and
// registered with `context`. `rx` counts bytes of packets handed to the adapter, `tx` bytes of
// packets read from it, `reached` every non-empty datagram from the server.
LoopTask spawn_loop(asio::io_context& context, TunnelConfig config, std::shared_ptr<wintun::Session> session,
                    Counter rx, Counter tx, Counter reached, asio::ip::udp::socket socket);

}  // namespace tarnwick::tunnel

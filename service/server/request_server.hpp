#pragma once
// The service's request server: the loopback port of the local request protocol, the accept
// loops, who may hold how many connections, and a thread for each connection, which the handler
// (request_handler.hpp) answers on the one tunnel.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

#include "protocol/protocol.hpp"
#include "service/server/connection_count.hpp"
#include "service/server/connection_threads.hpp"
#include "service/server/stop_signal.hpp"
#include "service/server/tunnel_keeper.hpp"

namespace tarnwick::service {

struct ServerSettings {
  std::string address = std::string(request_protocol::kEndpointAddress);
  std::uint16_t port = request_protocol::kEndpointPort;  // 0 lets the system choose (tests)
  // The whole request line must have arrived within this time of the accept.
  std::chrono::milliseconds read_timeout{60'000};
  // Connections being served at once, in all and per user; a connection past either is closed
  // at once, so one user's idle or slow connections cannot take the door from another. The total
  // follows the descriptors the process may hold, so it is users' own caps that turn them away.
  std::size_t max_connections = connection_cap_of_this_process();
  std::size_t max_connections_per_user = 64;
  // Told the bound port once the listener is ready.
  std::function<void(std::uint16_t)> on_listening;
};

inline constexpr std::chrono::milliseconds kIdleCheckPeriod{2000};

class RequestServer {
 public:
  // Serves requests on `tunnel`, which outlives the server.
  explicit RequestServer(TunnelKeeper& tunnel, ServerSettings settings = {});
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;
  ~RequestServer() { close(); }

  // Binds, serves until `stop` is set, closes the listener and returns. Returns at once, after a
  // line on standard error, if the address cannot be bound; that line is then the error. While
  // nothing happens, nothing wakes but the idle check, every kIdleCheckPeriod. Connections still
  // being served carry on after the return, but none of their requests is carried out any more:
  // from then on each is answered SERVICE_BUSY without the engine, or the runtime it was given
  // and that its owner may now free, being touched.
  std::expected<void, std::string> run(const StopSignal& stop);

  // Cuts the connections still waiting for their request line (closed without a reply) and
  // returns once every connection thread has ended; a request being carried out is waited for.
  // After run(), for the stop to wait for what the server started; no connection is served after.
  void close();

  // One accepted connection, from its first byte to closing it; takes ownership of `fd`: reads
  // the request line within the read time-out, writes its answer, and drains what a client that
  // sent too much still sends. A connection that fails or times out is closed without a reply.
  void serve_request(int fd, std::optional<uid_t> owner);

  TunnelKeeper& tunnel() { return tunnel_; }

 private:
  // Finds the owners of a burst of accepted connections, then counts each and gives it a
  // thread, or closes it at once past a cap; takes ownership of the descriptors.
  void admit(std::span<const int> burst);
  // Takes bursts of connections from `listener` and admits them until `stop` is set;
  // `checks_idle` makes it the loop that runs the idle cut.
  void accept_loop(int listener, const StopSignal& stop, bool checks_idle);
  void release(std::optional<uid_t> owner);

  TunnelKeeper& tunnel_;
  const ServerSettings settings_;
  ConnectionCount connections_;
  StopSignal closing_;  // ends the wait of every connection for its line
  ConnectionThreads threads_;
};

}  // namespace tarnwick::service

// Test-only tunnel: a TUN device and a connected UDP socket driven by our protocol core on a
// thread of its own, the way the service's packet loop drives it. Its clock is the steady clock
// plus an offset that a test can move forward to make protocol time pass.
#pragma once

#include "lib/wireguard/peer.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::wireguard::test {

class TunnelHarness {
 public:
  // Takes ownership of both descriptors.
  TunnelHarness(std::unique_ptr<Peer> peer, int tun_fd, int udp_fd, Endpoint server);
  ~TunnelHarness();

  void advance_clock(std::chrono::seconds by) { offset_ += by.count(); }
  PeerStatus status();
  std::vector<Error> errors();

 private:
  void loop(std::stop_token stop);
  TimePoint now() const;

  std::unique_ptr<Peer> peer_;
  int tun_;
  int udp_;
  Endpoint server_;
  std::atomic<long long> offset_{0};
  std::mutex mutex_;  // guards the peer's status and the error list against the test thread
  std::vector<Error> errors_;
  std::jthread thread_;
};

}  // namespace tarnwick::wireguard::test

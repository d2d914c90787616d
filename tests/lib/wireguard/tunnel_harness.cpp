/*
 * Runs one Peer on a background thread that bridges a tun descriptor and a UDP socket. Packets
 * read from the tun are encapsulated and sent, and received datagrams are decapsulated and either
 * written to the tun or answered over UDP. The peer's timers are updated about once a second. A
 * mutex guards the peer and the error list, so status() and errors() can be called from other
 * threads while the loop runs.
 */
#include "tests/lib/wireguard/tunnel_harness.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::wireguard::test {

TunnelHarness::TunnelHarness(std::unique_ptr<Peer> peer, int tun_fd, int udp_fd, Endpoint server)
    : peer_(std::move(peer)),
      tun_(tun_fd),
      udp_(udp_fd),
      server_(server),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

TunnelHarness::~TunnelHarness() {
  // The thread is stopped and joined before the descriptors are closed, so the loop never touches
  // a closed descriptor.
  thread_.request_stop();
  thread_.join();
  ::close(tun_);
  ::close(udp_);
}

TimePoint TunnelHarness::now() const {
  // offset_ is read atomically, so another thread can move this clock forward without taking the
  // mutex.
  return std::chrono::steady_clock::now() + std::chrono::seconds(offset_.load());
}

PeerStatus TunnelHarness::status() {
  std::lock_guard lock(mutex_);
  return peer_->status();
}

std::vector<Error> TunnelHarness::errors() {
  std::lock_guard lock(mutex_);
  return errors_;
}

void TunnelHarness::loop(std::stop_token stop) {
  std::vector<std::uint8_t> packet(65536), datagram(65536), out(65536);
  auto send = [this](const Result& r) {
    if (r.kind == Result::Kind::to_network) (void)::send(udp_, r.data.data(), r.data.size(), 0);
  };
  auto next_tick = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{tun_, POLLIN, 0}, {udp_, POLLIN, 0}};
    ::poll(fds, 2, 50);
    std::lock_guard lock(mutex_);
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(tun_, packet.data(), packet.size());
      if (n > 0) {
        Result r = peer_->encapsulate(std::span(packet).first(static_cast<std::size_t>(n)), out, now());
        if (r.kind == Result::Kind::error) errors_.push_back(r.error);
        send(r);
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::recv(udp_, datagram.data(), datagram.size(), 0);
      if (n >= 0) {
        std::optional<Endpoint> source = server_;
        std::span<const std::uint8_t> input = std::span(datagram).first(static_cast<std::size_t>(n));
        // Only the first call passes the datagram and the server as its source. Later calls pass
        // empty input and no source to drain further results until the peer returns done.
        for (;;) {
          Result r = peer_->decapsulate(source, input, out, now());
          if (r.kind == Result::Kind::done) break;
          if (r.kind == Result::Kind::error) {
            errors_.push_back(r.error);
            break;
          }
          if (r.kind == Result::Kind::to_network)
            send(r);
          else
            (void)::write(tun_, r.data.data(), r.data.size());
          input = {};
          source.reset();
        }
      }
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      // Advancing from the previous deadline rather than from now means that after a stall, ticks
      // fire on successive iterations until the loop catches up.
      next_tick += std::chrono::seconds(1);
      send(peer_->update_timers(out, now()));
    }
  }
}

}  // namespace tarnwick::wireguard::test

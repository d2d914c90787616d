// Two protocol cores wired to each other through an in-memory network, with a driven clock. The
// network can drop traffic in either direction and records what each side hands its tunnel.
#pragma once

#include "lib/wireguard/peer.hpp"
#include "tests/lib/wireguard/peer_pair.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tarnwick::wireguard::test {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> ipv6_packet(std::size_t payload, std::uint8_t fill) {
  std::vector<std::uint8_t> p(40 + payload, fill);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

struct Side {
  std::unique_ptr<Peer> peer;
  Endpoint address;
  std::vector<std::vector<std::uint8_t>> tunnel;  // IP packets handed to the tunnel device
  std::vector<Error> errors;
  std::vector<std::vector<std::uint8_t>> sent;  // every datagram it sent
  bool unreachable = false;                     // datagrams to it are lost
};

class TwoPeers {
 public:
  explicit TwoPeers(PeerConfig a_config = {}, PeerConfig b_config = {}) : out_(65536) {
    cross_keys(a_config, b_config);
    if (!a_config.wall_clock) a_config.wall_clock = [this] { return wall; };
    if (!b_config.wall_clock) b_config.wall_clock = [this] { return wall; };
    auto a = Peer::create(a_config);
    auto b = Peer::create(b_config);
    EXPECT_TRUE(a && b);
    side_[0].peer = std::move(*a);
    side_[1].peer = std::move(*b);
    side_[0].address = Endpoint::v4({10, 0, 0, 1}, 51000);
    side_[1].address = Endpoint::v4({10, 0, 0, 2}, 51820);
  }

  Side& a() { return side_[0]; }
  Side& b() { return side_[1]; }
  Side& side(int i) { return side_[i]; }

  // Hands `packet` to side `from`'s encapsulate and lets the network settle.
  Result send(int from, const std::vector<std::uint8_t>& packet) {
    Result r = side_[from].peer->encapsulate(packet, out_, now);
    take(from, r);
    settle();
    return r;
  }

  Result tick(int who) {
    Result r = side_[who].peer->update_timers(out_, now);
    take(who, r);
    settle();
    return r;
  }

  // Ticks both sides every second until `until`.
  void run_until(TimePoint until) {
    while (now < until) {
      now += 1s;
      tick(0);
      tick(1);
    }
  }

  // Delivers a datagram to side `to` as if it came from the other side, and drains its output.
  void deliver(int to, std::span<const std::uint8_t> datagram) {
    std::optional<Endpoint> source = side_[1 - to].address;
    std::span<const std::uint8_t> input = datagram;
    std::vector<std::uint8_t> copy(input.begin(), input.end());
    input = copy;
    for (int guard = 0; guard < 1000; ++guard) {
      Result r = side_[to].peer->decapsulate(source, input, out_, now);
      if (r.kind == Result::Kind::done) return;
      take(to, r);
      if (r.kind == Result::Kind::error) return;
      input = {};
      source.reset();
    }
    ADD_FAILURE() << "decapsulate never ran dry";
  }

  void settle() {
    while (!flight_.empty()) {
      auto [to, bytes] = std::move(flight_.front());
      flight_.pop_front();
      if (!side_[to].unreachable) deliver(to, bytes);
    }
  }

  // Does a full handshake started by side `initiator` and returns once both can send.
  void handshake(int initiator) {
    const auto before = side_[1 - initiator].tunnel.size();
    send(initiator, ipv4_packet(60, 0x11));
    ASSERT_EQ(side_[1 - initiator].tunnel.size(), before + 1);
  }

  TimePoint now = TimePoint{} + 10'000s;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{} + 1'700'000'000s;

 private:
  void take(int who, const Result& r) {
    switch (r.kind) {
      case Result::Kind::to_network:
        side_[who].sent.emplace_back(r.data.begin(), r.data.end());
        flight_.emplace_back(1 - who, std::vector<std::uint8_t>(r.data.begin(), r.data.end()));
        break;
      case Result::Kind::to_tunnel_v4:
      case Result::Kind::to_tunnel_v6: side_[who].tunnel.emplace_back(r.data.begin(), r.data.end()); break;
      case Result::Kind::error: side_[who].errors.push_back(r.error); break;
      case Result::Kind::done: break;
    }
  }

  Side side_[2];
  std::deque<std::pair<int, std::vector<std::uint8_t>>> flight_;
  std::vector<std::uint8_t> out_;
};

}  // namespace tarnwick::wireguard::test

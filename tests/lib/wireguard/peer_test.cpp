#include "lib/wireguard/peer.hpp"
#include "lib/wireguard/messages.hpp"
#include "tests/lib/wireguard/two_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwick::wireguard {
namespace {

using namespace std::chrono_literals;
using test::ipv4_packet;
using test::ipv6_packet;
using test::TwoPeers;

std::size_t count_type(const std::vector<std::vector<std::uint8_t>>& datagrams, std::uint8_t type) {
  return static_cast<std::size_t>(std::count_if(datagrams.begin(), datagrams.end(),
                                                [&](const auto& d) { return !d.empty() && d[0] == type; }));
}

bool is_keepalive(const std::vector<std::uint8_t>& d) {
  return d.size() == wire::data_min_size && d[0] == wire::type_data;
}

TEST(WireguardPeer, CreateRefusesBadSettings) {
  PeerConfig config;
  config.private_key = x25519_generate();
  config.peer_public_key = x25519_public(x25519_generate());
  config.local_index = 1u << 24;
  EXPECT_EQ(Peer::create(config).error(), "index de session local trop grand");
  config.local_index = 0;
  config.peer_public_key = Key{};  // a low-order point: no shared secret possible
  EXPECT_EQ(Peer::create(config).error(), "clé publique du pair invalide");
}

TEST(WireguardPeer, HandshakeThenDataBothWaysWithPadding) {
  TwoPeers net;
  // The first packet waits for the handshake and leaves as soon as it completes.
  const auto first = ipv4_packet(60, 0x11);
  const Result r = net.send(0, first);
  EXPECT_EQ(r.kind, Result::Kind::to_network);
  ASSERT_EQ(net.b().tunnel.size(), 1u);
  EXPECT_EQ(net.b().tunnel[0], first);
  EXPECT_EQ(count_type(net.a().sent, wire::type_initiation), 1u);
  EXPECT_EQ(count_type(net.b().sent, wire::type_response), 1u);

  struct Case {
    std::vector<std::uint8_t> packet;
    Result::Kind kind;
  };
  const Case cases[] = {
      {ipv4_packet(20, 1), Result::Kind::to_tunnel_v4},   {ipv4_packet(33, 2), Result::Kind::to_tunnel_v4},
      {ipv4_packet(1420, 3), Result::Kind::to_tunnel_v4}, {ipv4_packet(65504, 4), Result::Kind::to_tunnel_v4},
      {ipv6_packet(0, 5), Result::Kind::to_tunnel_v6},    {ipv6_packet(1380, 6), Result::Kind::to_tunnel_v6},
  };
  for (int from : {1, 0}) {
    for (const Case& c : cases) {
      const auto received = net.side(1 - from).tunnel.size();
      net.send(from, c.packet);
      const auto& datagram = net.side(from).sent.back();
      EXPECT_EQ(datagram.size(), 32 + ((c.packet.size() + 15) / 16) * 16);
      ASSERT_EQ(net.side(1 - from).tunnel.size(), received + 1);
      // Padding is removed by the IP length, so the device gets the exact packet.
      EXPECT_EQ(net.side(1 - from).tunnel.back(), c.packet);
    }
  }
  EXPECT_TRUE(net.a().errors.empty());
  EXPECT_TRUE(net.b().errors.empty());
  EXPECT_EQ(net.a().peer->status().handshakes_completed, 1u);
  EXPECT_EQ(net.b().peer->status().handshakes_completed, 1u);
}

TEST(WireguardPeer, PaddingNeverTakesAPacketBeyondTheMtu) {
  PeerConfig capped;
  capped.mtu = 1420;
  TwoPeers net(capped);
  ASSERT_EQ(net.send(0, ipv4_packet(60, 0)).kind, Result::Kind::to_network);
  struct Case {
    std::size_t packet;
    std::size_t datagram;  // header, padded packet, tag
  };
  const Case cases[] = {
      {1420, 32 + 1420},  // a full-size packet gets no padding
      {1410, 32 + 1420},  // the next multiple of 16 would pass the MTU: padded to it exactly
      {1404, 32 + 1408},  // the next multiple of 16 fits
      {1500, 32 + 1500},  // already larger: left as it is
      {33, 32 + 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    const auto packet = ipv4_packet(c.packet, 7);
    net.send(0, packet);
    EXPECT_EQ(net.a().sent.back().size(), c.datagram);
    EXPECT_EQ(net.b().tunnel.back(), packet);
  }
  EXPECT_TRUE(net.b().errors.empty());
}

TEST(WireguardPeer, PacketsQueuedBeforeASessionLeaveInOrderAndTheQueueIsBounded) {
  TwoPeers net;
  net.b().unreachable = true;
  const std::size_t sent = Peer::queue_packets + 20;
  for (std::size_t i = 0; i < sent; ++i) net.send(0, ipv4_packet(100, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(net.a().peer->status().queued_packets, Peer::queue_packets);
  EXPECT_EQ(count_type(net.a().sent, wire::type_initiation), 1u);  // no initiation per packet

  net.b().unreachable = false;
  net.now += 6s;
  net.tick(0);  // the retry reaches the peer this time
  ASSERT_EQ(net.b().tunnel.size(), Peer::queue_packets);
  for (std::size_t i = 0; i < Peer::queue_packets; ++i)
    EXPECT_EQ(net.b().tunnel[i][20], static_cast<std::uint8_t>(sent - Peer::queue_packets + i));
  EXPECT_EQ(net.a().peer->status().queued_packets, 0u);
}

TEST(WireguardPeer, RetriesEveryFiveSecondsWithJitterThenGivesUp) {
  TwoPeers net;
  net.b().unreachable = true;
  const TimePoint start = net.now;
  net.send(0, ipv4_packet(60, 1));
  std::vector<TimePoint> sent_at{start};
  for (auto t = 100ms; t <= 100s; t += 100ms) {
    net.now = start + t;
    const auto before = net.a().sent.size();
    Result r = net.tick(0);
    if (net.a().sent.size() > before) sent_at.push_back(net.now);
    if (r.kind == Result::Kind::error) {
      EXPECT_EQ(r.error, Error::HandshakeTimedOut);
      EXPECT_GE(net.now - start, 90s);
      EXPECT_LT(net.now - start, 96s);
    }
  }
  ASSERT_GE(sent_at.size(), 16u);
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    EXPECT_GE(sent_at[i] - sent_at[i - 1], 5s);
    EXPECT_LE(sent_at[i] - sent_at[i - 1], 5s + 333ms + 100ms);
  }
  EXPECT_EQ(std::count(net.a().errors.begin(), net.a().errors.end(), Error::HandshakeTimedOut), 1);
  EXPECT_EQ(net.a().peer->status().queued_packets, 0u);
  EXPECT_FALSE(net.a().peer->status().handshake_in_progress);

  // A new packet starts a new attempt, which succeeds once the peer is back.
  net.b().unreachable = false;
  net.send(0, ipv4_packet(60, 2));
  ASSERT_EQ(net.b().tunnel.size(), 1u);
  EXPECT_EQ(net.b().tunnel[0][20], 2);
}

TEST(WireguardPeer, PassiveAndPersistentKeepalives) {
  PeerConfig a_config;
  a_config.persistent_keepalive = 25;
  TwoPeers net(a_config);
  // With a persistent keepalive the timers start the handshake without any traffic.
  net.tick(0);
  EXPECT_EQ(count_type(net.a().sent, wire::type_initiation), 1u);
  ASSERT_TRUE(net.a().peer->status().current_session.has_value());
  EXPECT_TRUE(is_keepalive(net.a().sent.back()));  // confirms the session to the responder
  ASSERT_TRUE(net.b().peer->status().current_session.has_value());

  // b receives data and does not answer: after 10 s it sends a keepalive, once.
  const TimePoint data_at = net.now;
  net.send(0, ipv4_packet(60, 1));
  const auto b_sent = net.b().sent.size();
  net.run_until(data_at + 9s);
  EXPECT_EQ(net.b().sent.size(), b_sent);
  net.run_until(data_at + 11s);
  ASSERT_EQ(net.b().sent.size(), b_sent + 1);
  EXPECT_TRUE(is_keepalive(net.b().sent.back()));
  net.run_until(data_at + 24s);
  EXPECT_EQ(net.b().sent.size(), b_sent + 1);

  // a has sent nothing since data_at: its persistent keepalive comes 25 s after that.
  const auto a_sent = net.a().sent.size();
  net.run_until(data_at + 26s);
  ASSERT_EQ(net.a().sent.size(), a_sent + 1);
  EXPECT_TRUE(is_keepalive(net.a().sent.back()));
  EXPECT_TRUE(net.a().errors.empty());
  EXPECT_TRUE(net.b().errors.empty());
}

// Traffic in both directions every second across several rekeys: every packet arrives.
TEST(WireguardPeer, RekeysOnTimeWhileTrafficFlowsWithoutLoss) {
  TwoPeers net;
  net.handshake(0);
  const auto first_session = net.a().peer->status().current_session;
  std::size_t sent_each_way = 1;
  std::uint32_t seq = 0;
  const TimePoint end = net.now + 400s;
  while (net.now < end) {
    net.now += 1s;
    ++seq;
    net.send(0, ipv4_packet(100, static_cast<std::uint8_t>(seq)));
    net.send(1, ipv4_packet(100, static_cast<std::uint8_t>(seq)));
    ++sent_each_way;
    net.tick(0);
    net.tick(1);
  }
  EXPECT_EQ(net.b().tunnel.size(), sent_each_way);
  EXPECT_EQ(net.a().tunnel.size(), sent_each_way - 1);
  EXPECT_TRUE(net.a().errors.empty()) << debug_name(net.a().errors.front());
  EXPECT_TRUE(net.b().errors.empty()) << debug_name(net.b().errors.front());
  // Rekey after 120 s of a session: three more handshakes in 400 s, all started by a.
  EXPECT_EQ(net.a().peer->status().handshakes_completed, 4u);
  EXPECT_EQ(count_type(net.b().sent, wire::type_initiation), 0u);
  EXPECT_NE(net.a().peer->status().current_session, first_session);
}

TEST(WireguardPeer, TheResponderMayStartTheRekey) {
  TwoPeers net;
  net.handshake(0);
  // b stops hearing from a while it keeps sending: after 15 s it starts a handshake itself.
  net.a().unreachable = false;
  net.b().unreachable = true;
  const TimePoint t0 = net.now;
  net.send(1, ipv4_packet(80, 7));
  net.b().unreachable = false;
  const auto initiations_before = count_type(net.b().sent, wire::type_initiation);
  net.a().unreachable = true;  // a's answers are lost: b hears nothing
  net.now = t0 + 14s;
  net.tick(1);
  EXPECT_EQ(count_type(net.b().sent, wire::type_initiation), initiations_before);
  net.a().unreachable = false;
  net.now = t0 + 16s;
  net.tick(1);
  EXPECT_EQ(count_type(net.b().sent, wire::type_initiation), initiations_before + 1);
  EXPECT_EQ(net.b().peer->status().handshakes_completed, 2u);
  // Both directions work on the session b initiated.
  net.send(0, ipv4_packet(80, 8));
  net.send(1, ipv4_packet(80, 9));
  EXPECT_EQ(net.b().tunnel.back()[20], 8);
  EXPECT_EQ(net.a().tunnel.back()[20], 9);
}

TEST(WireguardPeer, SimultaneousInitiationsBothComplete) {
  TwoPeers net;
  net.a().unreachable = true;
  net.b().unreachable = true;
  net.send(0, ipv4_packet(60, 1));
  net.send(1, ipv4_packet(60, 2));
  net.a().unreachable = false;
  net.b().unreachable = false;
  net.now += 6s;
  net.tick(0);
  net.tick(1);
  net.send(0, ipv4_packet(60, 3));
  net.send(1, ipv4_packet(60, 4));
  ASSERT_FALSE(net.a().tunnel.empty());
  ASSERT_FALSE(net.b().tunnel.empty());
  EXPECT_EQ(net.b().tunnel.back()[20], 3);
  EXPECT_EQ(net.a().tunnel.back()[20], 4);
  EXPECT_TRUE(net.a().errors.empty());
  EXPECT_TRUE(net.b().errors.empty());
}

TEST(WireguardPeer, SessionsExpireAndKeysAreErased) {
  TwoPeers net;
  net.handshake(0);
  net.send(0, ipv4_packet(60, 1));
  const auto old_datagram = net.a().sent.back();

  // Past the reject time a captured message of the old session is refused.
  net.now += 181s;
  net.deliver(1, old_datagram);
  ASSERT_FALSE(net.b().errors.empty());
  EXPECT_EQ(net.b().errors.back(), Error::ExpiredSession);

  // And a's own send no longer uses it: the packet waits for a new handshake.
  net.b().unreachable = true;
  net.send(0, ipv4_packet(60, 2));
  EXPECT_EQ(net.a().peer->status().queued_packets, 1u);
  EXPECT_EQ(net.a().sent.back()[0], wire::type_initiation);

  // 540 s after the last handshake everything is erased, once.
  const TimePoint made = net.now - 181s;
  net.now = made + 539s;
  std::vector<std::uint8_t> out(65536);
  EXPECT_NE(net.a().peer->update_timers(out, net.now).error, Error::SessionsExpired);
  net.now = made + 540s;
  Result r = net.a().peer->update_timers(out, net.now);
  EXPECT_EQ(r.kind, Result::Kind::error);
  EXPECT_EQ(r.error, Error::SessionsExpired);
  EXPECT_FALSE(net.a().peer->status().current_session.has_value());
  EXPECT_EQ(net.a().peer->status().queued_packets, 0u);
  EXPECT_NE(net.a().peer->update_timers(out, net.now + 1s).error, Error::SessionsExpired);

  // A fresh handshake brings the tunnel back.
  net.b().unreachable = false;
  net.send(0, ipv4_packet(60, 3));
  ASSERT_FALSE(net.b().tunnel.empty());
  EXPECT_EQ(net.b().tunnel.back()[20], 3);
}

TEST(WireguardPeer, ReplaysAreRefusedAndLeaveTheSessionAlone) {
  TwoPeers net;
  net.handshake(0);
  const auto initiation = net.a().sent.front();
  const auto response = net.b().sent.front();
  const auto session = net.b().peer->status().current_session;

  net.send(0, ipv4_packet(60, 5));
  const auto data = net.a().sent.back();
  const auto delivered = net.b().tunnel.size();

  struct Case {
    int to;
    std::vector<std::uint8_t> datagram;
    Error error;
  };
  const Case cases[] = {
      {1, data, Error::ReplayedCounter},
      {1, initiation, Error::ReplayedTimestamp},
      {0, response, Error::UnexpectedMessage},
  };
  for (const Case& c : cases) {
    net.deliver(c.to, c.datagram);
    ASSERT_FALSE(net.side(c.to).errors.empty());
    EXPECT_EQ(net.side(c.to).errors.back(), c.error) << debug_name(net.side(c.to).errors.back());
  }
  EXPECT_EQ(net.b().tunnel.size(), delivered);
  EXPECT_EQ(net.b().peer->status().current_session, session);
  EXPECT_EQ(net.b().peer->status().handshakes_completed, 1u);
  net.send(0, ipv4_packet(60, 6));
  net.send(1, ipv4_packet(60, 7));
  EXPECT_EQ(net.b().tunnel.back()[20], 6);
  EXPECT_EQ(net.a().tunnel.back()[20], 7);
}

TEST(WireguardPeer, OutOfOrderDeliveryIsAccepted) {
  TwoPeers net;
  net.handshake(0);
  net.b().unreachable = true;
  std::vector<std::vector<std::uint8_t>> held;
  for (int i = 0; i < 50; ++i) {
    net.send(0, ipv4_packet(60, static_cast<std::uint8_t>(i)));
    held.push_back(net.a().sent.back());
  }
  std::reverse(held.begin(), held.end());
  for (const auto& d : held) net.deliver(1, d);
  EXPECT_EQ(net.b().tunnel.size(), 51u);
  EXPECT_TRUE(net.b().errors.empty());
}

TEST(WireguardPeer, MalformedInputIsRefusedWithoutHarm) {
  TwoPeers net;
  net.handshake(0);
  net.b().unreachable = true;  // an authentic message b has not seen yet
  net.send(0, ipv4_packet(60, 1));
  net.b().unreachable = false;
  const auto data = net.a().sent.back();
  const auto initiation = net.a().sent.front();
  const auto response = net.b().sent.front();

  auto mutate = [](std::vector<std::uint8_t> d, std::size_t at, std::uint8_t x) {
    d[at] ^= x;
    return d;
  };
  auto resize = [](std::vector<std::uint8_t> d, std::size_t n) {
    d.resize(n);
    return d;
  };
  auto with_counter = [](std::vector<std::uint8_t> d, std::uint64_t counter) {
    wire::store64(d, wire::data_counter, counter);
    return d;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    Error error;
  };
  const Case cases[] = {
      {"one byte", {4}, Error::InvalidMessageSize},
      {"three bytes", {1, 0, 0}, Error::InvalidMessageSize},
      {"type zero", resize({0, 0, 0, 0}, 148), Error::UnknownMessageType},
      {"type five", mutate(data, 0, 1), Error::UnknownMessageType},
      {"reserved byte set", mutate(data, 2, 1), Error::UnknownMessageType},
      {"initiation one short", resize(initiation, 147), Error::InvalidMessageSize},
      {"initiation one long", resize(initiation, 149), Error::InvalidMessageSize},
      {"initiation bad mac1", mutate(initiation, wire::initiation_mac1, 1), Error::InvalidMac},
      {"initiation altered body", mutate(initiation, wire::initiation_static, 1), Error::InvalidMac},
      {"response truncated", resize(response, 91), Error::InvalidMessageSize},
      {"cookie wrong size", resize({3, 0, 0, 0}, 63), Error::InvalidMessageSize},
      {"data header only", resize(data, 16), Error::InvalidMessageSize},
      {"data one short of a tag", resize(data, 31), Error::InvalidMessageSize},
      {"data unknown index", mutate(data, wire::data_receiver, 0x80), Error::UnknownIndex},
      {"data flipped ciphertext", mutate(data, 20, 1), Error::DecryptionFailed},
      {"data flipped tag", mutate(data, data.size() - 1, 1), Error::DecryptionFailed},
      {"data truncated body", resize(data, data.size() - 16), Error::DecryptionFailed},
      {"forged high counter", with_counter(data, 1u << 20), Error::DecryptionFailed},
      {"forged counter past the limit", with_counter(data, ~std::uint64_t{0}), Error::ReplayedCounter},
  };
  const auto session_b = net.b().peer->status().current_session;
  for (const Case& c : cases) {
    net.deliver(1, c.datagram);
    ASSERT_FALSE(net.b().errors.empty()) << c.what;
    EXPECT_EQ(net.b().errors.back(), c.error) << c.what << ": " << debug_name(net.b().errors.back());
  }
  EXPECT_EQ(net.b().peer->status().current_session, session_b);
  // A forged counter that failed authentication must not have moved the window: counters
  // right after the last real one are still accepted.
  const auto delivered = net.b().tunnel.size();
  net.deliver(1, data);
  net.send(0, ipv4_packet(60, 2));
  net.send(1, ipv4_packet(60, 3));
  EXPECT_EQ(net.b().tunnel.size(), delivered + 2);
  EXPECT_EQ(net.a().tunnel.back()[20], 3);
}

TEST(WireguardPeer, DecryptedPayloadMustBeAnIpPacket) {
  TwoPeers net;
  net.handshake(0);
  auto bad_length = ipv4_packet(60, 1);
  bad_length[3] = 65;  // claims more than it has, even counting the padding
  auto too_short_header = ipv4_packet(60, 1);
  too_short_header[2] = 0;
  too_short_header[3] = 19;
  auto v6_overlong = ipv6_packet(10, 1);
  v6_overlong[5] = 30;
  const std::vector<std::uint8_t> cases[] = {
      std::vector<std::uint8_t>(40, 0),  // version 0
      std::vector<std::uint8_t>{0x45, 0, 0, 8, 0, 0, 0, 0},
      bad_length,
      too_short_header,
      v6_overlong,
  };
  for (const auto& payload : cases) {
    const auto errors = net.b().errors.size();
    net.send(0, payload);
    ASSERT_EQ(net.b().errors.size(), errors + 1);
    EXPECT_EQ(net.b().errors.back(), Error::InvalidIpPacket);
  }
  EXPECT_EQ(net.b().tunnel.size(), 1u);
}

TEST(WireguardPeer, OutputBufferTooSmallChangesNothing) {
  TwoPeers net;
  net.handshake(0);
  std::vector<std::uint8_t> tiny(40);
  const auto packet = ipv4_packet(100, 9);
  Result r = net.a().peer->encapsulate(packet, tiny, net.now);
  EXPECT_EQ(r.kind, Result::Kind::error);
  EXPECT_EQ(r.error, Error::OutputTooSmall);
  // A maximal IP packet does not fit a 64 KiB datagram with its header, padding and tag.
  std::vector<std::uint8_t> out(65536);
  r = net.a().peer->encapsulate(ipv4_packet(65535, 1), out, net.now);
  EXPECT_EQ(r.error, Error::OutputTooSmall);
  EXPECT_EQ(net.a().peer->encapsulate(std::vector<std::uint8_t>(65536, 0x45), out, net.now).error,
            Error::PacketTooLarge);
  // The counter did not advance: the next real send uses the counter a real peer expects.
  net.send(0, packet);
  EXPECT_EQ(wire::load64(net.a().sent.back(), wire::data_counter), 1u);
  EXPECT_EQ(net.b().tunnel.back(), packet);
}

TEST(WireguardPeer, CookieRepliesUnderLoadAreHonoured) {
  PeerConfig b_config;
  b_config.rate_limiter = std::make_shared<RateLimiter>(0);  // always under load
  TwoPeers net({}, b_config);
  net.send(0, ipv4_packet(60, 1));
  // b answered with a cookie, not a response; a holds the cookie and does not resend at once.
  EXPECT_EQ(count_type(net.b().sent, wire::type_cookie), 1u);
  EXPECT_EQ(count_type(net.b().sent, wire::type_response), 0u);
  EXPECT_EQ(count_type(net.a().sent, wire::type_initiation), 1u);
  EXPECT_TRUE(net.a().errors.empty());
  const auto first_mac2 =
      std::vector<std::uint8_t>(net.a().sent[0].begin() + wire::initiation_mac2, net.a().sent[0].end());
  EXPECT_EQ(first_mac2, std::vector<std::uint8_t>(16, 0));

  // The retry carries mac2 from the cookie, and b lets it through.
  net.now += 6s;
  net.tick(0);
  EXPECT_EQ(count_type(net.a().sent, wire::type_initiation), 2u);
  EXPECT_EQ(count_type(net.b().sent, wire::type_response), 1u);
  ASSERT_EQ(net.b().tunnel.size(), 1u);

  // A cookie reply replayed, or naming another message, is refused.
  const auto cookie = net.b().sent.front();
  net.deliver(0, cookie);
  EXPECT_EQ(net.a().errors.back(), Error::UnexpectedMessage);
}

TEST(WireguardPeer, CookiesAreBoundToTheSourceAddress) {
  PeerConfig b_config;
  b_config.rate_limiter = std::make_shared<RateLimiter>(0);
  TwoPeers net({}, b_config);
  net.send(0, ipv4_packet(60, 1));
  net.a().address = Endpoint::v4({10, 0, 0, 9}, 51000);  // a moved after getting its cookie
  net.a().unreachable = true;
  net.now += 6s;
  net.tick(0);
  EXPECT_EQ(count_type(net.b().sent, wire::type_cookie), 2u);
  EXPECT_EQ(count_type(net.b().sent, wire::type_response), 0u);

  // A tampered cookie reply does not decrypt; the genuine one is then still taken.
  auto reply = net.b().sent.back();
  reply[wire::cookie_sealed] ^= 1;
  net.deliver(0, reply);
  ASSERT_FALSE(net.a().errors.empty());
  EXPECT_EQ(net.a().errors.back(), Error::DecryptionFailed);
  net.deliver(0, net.b().sent.back());
  EXPECT_EQ(net.a().errors.size(), 1u);
  net.a().unreachable = false;
  net.now += 6s;
  net.tick(0);
  EXPECT_EQ(count_type(net.b().sent, wire::type_response), 1u);
  EXPECT_EQ(net.b().tunnel.size(), 1u);
}

TEST(WireguardPeer, AFloodOfInitiationsTurnsIntoCookieReplies) {
  TwoPeers net;  // default limiter
  net.b().unreachable = true;
  net.send(0, ipv4_packet(60, 1));
  const auto initiation = net.a().sent.back();
  std::vector<std::uint8_t> out(65536);
  std::size_t cookies = 0;
  std::size_t responses = 0;
  for (int i = 0; i < 100; ++i) {
    Result r = net.b().peer->decapsulate(Endpoint::v4({192, 0, 2, 1}, static_cast<std::uint16_t>(1000 + i)),
                                         initiation, out, net.now);
    if (r.kind == Result::Kind::to_network && r.data[0] == wire::type_cookie) ++cookies;
    if (r.kind == Result::Kind::to_network && r.data[0] == wire::type_response) ++responses;
  }
  // The first is answered, the replays within the limit are refused as replays, the rest of
  // the second gets cookies without any Diffie-Hellman work.
  EXPECT_EQ(responses, 1u);
  EXPECT_EQ(cookies, 100u - RateLimiter::default_per_second);
  // A second later the limiter has calmed down.
  net.now += 1100ms;
  Result r = net.b().peer->decapsulate(net.a().address, initiation, out, net.now);
  EXPECT_EQ(r.error, Error::ReplayedTimestamp);
}

TEST(WireguardPeer, OwnTimestampsStayIncreasingWithAStoppedWallClock) {
  PeerConfig a_config;
  const auto frozen = std::chrono::system_clock::time_point{} + 1'700'000'000s;
  a_config.wall_clock = [frozen] { return frozen; };
  TwoPeers net(a_config);
  net.handshake(0);
  net.now += 121s;
  net.send(0, ipv4_packet(60, 2));
  net.tick(0);
  EXPECT_EQ(net.a().peer->status().handshakes_completed, 2u);
  EXPECT_TRUE(net.b().errors.empty());
}

}  // namespace
}  // namespace tarnwick::wireguard

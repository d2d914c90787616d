// Data-path cost of the protocol core on 1420-byte packets, and the two ChaCha20-Poly1305
// implementations it could use, on the same packet size.
#include "lib/wireguard/packet_cipher.hpp"
#include "lib/wireguard/peer.hpp"
#include "tests/lib/wireguard/peer_pair.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <vector>

namespace {

using namespace tarnwick::wireguard;
using namespace std::chrono_literals;

// Each benchmark's packet size, and the bytes SetBytesProcessed reports per iteration.
constexpr std::size_t packet_size = 1420;

// Two peers holding each other's keys, with the handshake already done, so the benchmarks time
// only the data path; out and back take the encapsulated and decapsulated packets.
struct Pair {
  std::unique_ptr<Peer> a;
  std::unique_ptr<Peer> b;
  std::vector<std::uint8_t> packet = test::ipv4_packet(packet_size, 0xab);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> back = std::vector<std::uint8_t>(65536);
  // One fixed instant, used for the handshake and every later call.
  TimePoint now = TimePoint{} + 1000s;

  Pair() {
    PeerConfig ca;
    PeerConfig cb;
    test::cross_keys(ca, cb);
    a = std::move(*Peer::create(ca));
    b = std::move(*Peer::create(cb));
    (void)test::establish(*a, *b, packet, now);
  }
};

void Encapsulate(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) {
    Result r = pair.a->encapsulate(pair.packet, pair.out, pair.now);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}
BENCHMARK(Encapsulate);

void EncapsulateDecapsulate(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) {
    Result r = pair.a->encapsulate(pair.packet, pair.out, pair.now);
    r = pair.b->decapsulate(Endpoint{}, r.data, pair.back, pair.now);
    // b must give back an IPv4 packet for the tunnel; anything else marks the run failed.
    if (r.kind != Result::Kind::to_tunnel_v4) state.SkipWithError("decapsulation failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}
BENCHMARK(EncapsulateDecapsulate);

void AeadOpenSsl(benchmark::State& state) {
  Key key{};
  PacketCipher cipher(key);
  std::vector<std::uint8_t> buf(packet_size + tag_size);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    cipher.seal(counter++, std::span(buf).first(packet_size), 0, buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}
BENCHMARK(AeadOpenSsl);

void AeadLibsodium(benchmark::State& state) {
  Key key{};
  // The packet occupies the first packet_size bytes, with room for the tag after them.
  std::vector<std::uint8_t> buf(packet_size + tag_size);
  std::array<std::uint8_t, 12> nonce{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Writes the counter little-endian into nonce bytes 4 to 11, leaving 0 to 3 zero; counter 258
    // gives byte 4 = 0x02, byte 5 = 0x01.
    for (int i = 0; i < 8; ++i)
      nonce[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(counter >> (8 * i));
    ++counter;
    unsigned long long tag_len = 0;
    // Encrypts the packet in place with no additional data and writes the tag just after it, at
    // buf[packet_size].
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + packet_size, &tag_len,
                                                       buf.data(), packet_size, nullptr, 0, nullptr,
                                                       nonce.data(), key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}
BENCHMARK(AeadLibsodium);

}  // namespace

BENCHMARK_MAIN();

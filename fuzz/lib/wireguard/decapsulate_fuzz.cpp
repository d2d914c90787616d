// Feeds arbitrary datagrams to a core that holds a live session, so that every message kind,
// including data for a real session index, gets exercised. The first input byte picks what the
// rest is written over: raw bytes, or an authentic message with some bytes replaced.
#include "lib/wireguard/peer.hpp"
#include "tests/lib/wireguard/peer_pair.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace tarnwick::wireguard;
using namespace std::chrono_literals;

struct World {
  std::unique_ptr<Peer> a;
  std::unique_ptr<Peer> b;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);
  std::vector<std::vector<std::uint8_t>> samples;  // authentic initiation, response, data
  TimePoint now = TimePoint{} + 1000s;

  World() {
    PeerConfig ca;
    PeerConfig cb;
    test::cross_keys(ca, cb);
    a = std::move(*Peer::create(ca));
    b = std::move(*Peer::create(cb));
    const std::vector<std::uint8_t> packet = test::ipv4_packet(60, 0);
    samples = test::establish(*a, *b, packet, now);
    Result r = a->encapsulate(packet, out, now);  // one b has not seen, so a mutation can still be "new"
    samples.emplace_back(r.data.begin(), r.data.end());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> datagram;
  const std::size_t sample = mode % 5;
  if (sample == 4) {
    datagram.assign(data + 1, data + size);
  } else {
    // Patch bytes of an authentic message: pairs of (offset, value).
    datagram = world.samples[sample];
    for (std::size_t i = 1; i + 1 < size; i += 2) datagram[data[i] % datagram.size()] = data[i + 1];
    if (mode & 0x80) datagram.resize(datagram.size() - (mode & 0x0f) % datagram.size());
  }
  if (datagram.empty()) return 0;
  Peer& target = (mode & 0x40) ? *world.a : *world.b;
  Result r = target.decapsulate(Endpoint::v4({127, 0, 0, 1}, 9), datagram, world.out, world.now);
  for (int i = 0; i < 300 && r.kind != Result::Kind::done && r.kind != Result::Kind::error; ++i)
    r = target.decapsulate(std::nullopt, {}, world.out, world.now);
  if (mode & 0x20) (void)target.update_timers(world.out, world.now);
  world.now += 10ms;
  return 0;
}

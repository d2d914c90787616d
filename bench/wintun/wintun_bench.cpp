// Packets per second through a packet session, in a private network namespace:
//   system_to_session: a UDP socket sends datagrams routed into the adapter; the session takes
//                      and gives back each packet (kernel send path + TUN + session receive);
//   session_to_system: the session sends IPv4/UDP packets that a local socket receives.
// Run as root: bench/wintun_bench (Google Benchmark flags apply).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths/paths.hpp"
#include "platform/wintun/binding.hpp"
#include "platform/wintun/embedded.hpp"

extern char** environ;

namespace {

using namespace tarnwick;

constexpr int batch = 64;

// Set by main only after the session started and the address was added, and reset after the runs.
std::shared_ptr<wintun::Session> session;

// Spawns ip with args, found through PATH, and waits for it; true only for a normal exit with
// status 0, false at once when the spawn fails.
bool run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A non-blocking IPv4 UDP socket bound to address and port, where port 0 lets the kernel choose;
// -1 when creating or binding fails.
int bound_udp(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &local.sin_addr);
  local.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
  return fd;
}

// The IP header checksum: big-endian 16-bit words are summed, carries above bit 15 folded back in,
// and the complement returned; a sum of 0x1FFFE folds to 0xFFFF, giving 0.
std::uint16_t header_checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> udp_packet(std::size_t payload) {
  std::vector<std::uint8_t> bytes(sizeof(iphdr) + sizeof(udphdr) + payload, 0xAB);
  auto* ip = reinterpret_cast<iphdr*>(bytes.data());
  std::memset(ip, 0, sizeof *ip);
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<std::uint16_t>(bytes.size()));
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ::inet_pton(AF_INET, "10.79.0.2", &ip->saddr);
  ::inet_pton(AF_INET, "10.79.0.1", &ip->daddr);
  ip->check = htons(header_checksum(bytes.data(), sizeof(iphdr)));
  auto* udp = reinterpret_cast<udphdr*>(bytes.data() + sizeof(iphdr));
  udp->source = htons(5555);
  udp->dest = htons(9001);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload));
  udp->check = 0;
  return bytes;
}

// The sender is bound to the adapter's own address and sends to another host of its /24, so each
// datagram leaves through the adapter and reaches the session.
void system_to_session(benchmark::State& state) {
  const int sender = bound_udp("10.79.0.1", 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.79.0.2", &to.sin_addr);
  to.sin_port = htons(9000);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  std::int64_t packets = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Takes until batch packets arrived; with none queued it waits on read_wait_fd up to 100 ms,
    // and a time-out ends the iteration short, so only packets taken are counted.
    for (int got = 0; got < batch;) {
      auto packet = session->receive();
      if (packet) {
        benchmark::DoNotOptimize(packet->bytes().data());
        ++got;
        ++packets;
        continue;
      }
      // kErrorNoMoreItems only means nothing is queued yet; any other error stops the benchmark.
      if (packet.error().code != platform::win32::kErrorNoMoreItems) {
        state.SkipWithError(packet.error().text.c_str());
        break;
      }
      pollfd entry{session->read_wait_fd(), POLLIN, 0};
      if (::poll(&entry, 1, 100) == 0) break;  // a datagram the kernel dropped
    }
  }
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * static_cast<std::int64_t>(payload.size()));
  ::close(sender);
}

void session_to_system(benchmark::State& state) {
  const int receiver = bound_udp("10.79.0.1", 9001);
  const auto packet = udp_packet(static_cast<std::size_t>(state.range(0)));
  char sink[2048];
  std::int64_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (auto sent = session->send(packet); !sent) {
        state.SkipWithError(sent.error().text.c_str());
        break;
      }
    }
    while (::recv(receiver, sink, sizeof sink, 0) > 0) ++delivered;
  }
  // Items count every packet sent; the delivered rate counts only those the non-blocking receiver
  // had already queued when drained after each batch.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  ::close(receiver);
}

BENCHMARK(system_to_session)->Arg(64)->Arg(1400);
BENCHMARK(session_to_system)->Arg(64)->Arg(1400);

}  // namespace

int main(int argc, char** argv) {
  // A private network namespace keeps the adapter, its address and route apart from the host;
  // creating one needs root.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (run as root)\n", std::strerror(errno));
    return 1;
  }
  // Written before the adapter exists so the new interface takes this default and carries no IPv6
  // traffic beside the benchmark's packets.
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
  const auto folder =
      platform::places_from_environment().temp / ("tarnwick-wintun-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The embedded library is loaded from a per-process file; the folder is removed right after the
  // load, whether it succeeded or not.
  const auto file = folder / "wintun.dll";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(wintun::WINTUN_DLL),
             static_cast<std::streamsize>(wintun::WINTUN_DLL_SIZE));
  auto library = wintun::Library::load(file);
  std::filesystem::remove_all(folder);
  if (!library) {
    std::fprintf(stderr, "%s\n", library.error().text.c_str());
    return 1;
  }
  auto adapter = (*library)->create_adapter("twBench", "Tarnwick");
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().text.c_str());
    return 1;
  }
  auto started = (*adapter)->start_session(wintun::max_session_capacity);
  if (!started || !run_ip({"addr", "add", "10.79.0.1/24", "dev", "twBench"})) {
    std::fprintf(stderr, "session or address failed\n");
    return 1;
  }
  session = *started;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Reset here so the session ends while the adapter and library, locals of main, still exist; the
  // global would otherwise outlive them.
  session.reset();
  return 0;
}

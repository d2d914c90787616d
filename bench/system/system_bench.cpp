// The whole system on the demo build, timed where a user feels it. Needs root, a display and a
// session bus, and the demo build in TARNWICK_DEMO_BUILD (bench/run makes all of that):
//   dbus-run-session -- tests/support/virtual-display system_bench [runs]
// What is timed, and between which events:
//   start-up: the wall clock just before the client is started, to the page drawn: the paint
//     timing entry "first-contentful-paint" when the engine has it, else the first animation
//     frame after the load event (both on the page's own clock from its time origin);
//   Connect: the page's clock just before the Connect button's click() is dispatched, to the
//     kernel's receive timestamp of the first UDP datagram from the server's port 51820 on the pc
//     namespace's LAN device (a packet socket opened before the click);
//   Status: a Status request sent as the client sends it (a new connection to the service's port,
//     the client's request token, one line), to its reply line; signed in and idle, then
//     connected with the page polling beside it;
//   memory: VmRSS of the service, of the client, and of the client's web-engine processes
//     together, signed in and idle, then connected; wireguard-go's beside the service's; and the
//     proportional set size (Pss) of the client and of each web-engine process, what the machine
//     really spends on them (VmRSS counts each shared library once per process).
// Each figure is printed once per run, then the lines beginning "table" that bench/run collects.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_page.hpp"
#include "tests/e2e/demo_system.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::e2e::ClientPage;
using tarnwick::e2e::DemoSystem;
using tarnwick::e2e::js;
using tarnwick::test_support::memory_text;
using tarnwick::test_support::process_in_netns;
using tarnwick::test_support::ProcessMemory;
using tarnwick::test_support::rss_kib;
using tarnwick::test_support::summed;
using tarnwick::test_support::tree_memory;

namespace {

constexpr const char* kServerAddress = "10.79.0.2";
constexpr std::uint16_t kServerPort = 51820;
constexpr std::uint16_t kServicePort = 48921;
constexpr int kStatusRequests = 200;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Spread {
  double median = 0;
  double worst = 0;
};

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

std::string fixed(double value, int decimals = 1) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// A packet socket on the pc namespace's LAN device that sees the server's datagrams arrive, each
// with the kernel's receive time.
class ServerDatagrams {
 public:
  explicit ServerDatagrams(const tarnwick::test_support::Netns& pc) {
    fd_ = pc.inside([] {
      const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      if (fd < 0) return -1;
      sockaddr_ll where{};
      where.sll_family = AF_PACKET;
      where.sll_protocol = htons(ETH_P_IP);
      where.sll_ifindex = static_cast<int>(::if_nametoindex("eth0"));
      const int on = 1;
      if (where.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
          ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  }
  ~ServerDatagrams() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerDatagrams(const ServerDatagrams&) = delete;
  ServerDatagrams& operator=(const ServerDatagrams&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Forgets what queued so far: the socket sees every packet of the device, and a queue left to
  // fill between clicks would drop the very datagram the next click waits for.
  void drain() const {
    unsigned char packet[2048];
    while (::recv(fd_, packet, sizeof packet, MSG_DONTWAIT) >= 0) {
    }
  }

  // The receive time (wall clock, ms) of the first datagram from the server received at or after
  // `since_ms`, within `timeout`; none when none came.
  std::optional<double> first_since(double since_ms, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!tarnwick::test_support::readable(fd_, 100)) continue;
      const auto arrived = read_one();
      if (arrived && *arrived >= since_ms) return arrived;
    }
    return std::nullopt;
  }

 private:
  // The receive time of the next packet when it is a datagram from the server's WireGuard port.
  std::optional<double> read_one() const {
    unsigned char packet[2048];
    char control[CMSG_SPACE(sizeof(timespec))];
    sockaddr_ll from{};
    iovec buffer{packet, sizeof packet};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (size < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) || from.sll_pkttype != PACKET_HOST) {
      return std::nullopt;
    }
    iphdr ip{};
    std::memcpy(&ip, packet, sizeof ip);
    in_addr server{};
    ::inet_pton(AF_INET, kServerAddress, &server);
    const std::size_t header = static_cast<std::size_t>(ip.ihl) * 4;
    if (ip.protocol != IPPROTO_UDP || ip.saddr != server.s_addr ||
        static_cast<std::size_t>(size) < header + sizeof(udphdr)) {
      return std::nullopt;
    }
    udphdr udp{};
    std::memcpy(&udp, packet + header, sizeof udp);
    if (ntohs(udp.source) != kServerPort) return std::nullopt;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
      if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS) {
        timespec when{};
        std::memcpy(&when, CMSG_DATA(part), sizeof when);
        return static_cast<double>(when.tv_sec) * 1e3 + static_cast<double>(when.tv_nsec) / 1e6;
      }
    }
    return std::nullopt;
  }

  int fd_ = -1;
};

// One Status request as the client sends it: its round trip in ms, or the service's reply when it
// was not a success.
std::expected<double, std::string> status_round_trip(const DemoSystem& system, const std::string& token) {
  const std::string line = "{\"auth\":" + js(token) + ",\"request\":\"Status\"}\n";
  const auto start = std::chrono::steady_clock::now();
  const int fd = system.pc().connect_loopback(kServicePort, 3);
  if (fd < 0) return std::unexpected("no connection to the service");
  std::string reply;
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buffer[512];
    for (ssize_t n = 0;
         reply.find('\n') == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (reply.find("\"ok\":true") == std::string::npos)
    return std::unexpected("the service answered: " + reply);
  return took;
}

// Status round trips: the median and the 99th percentile.
struct StatusTimes {
  double median = 0;
  double p99 = 0;
};

std::expected<StatusTimes, std::string> status_round_trips(const DemoSystem& system,
                                                           const std::string& token) {
  std::vector<double> took;
  for (int i = 0; i < kStatusRequests; ++i) {
    const auto one = status_round_trip(system, token);
    if (!one) return std::unexpected(one.error());
    took.push_back(*one);
    // Spread over a few of the page's 2-second polls rather than one burst.
    std::this_thread::sleep_for(20ms);
  }
  std::sort(took.begin(), took.end());
  return StatusTimes{took[took.size() / 2], took[took.size() * 99 / 100]};
}

struct Memory {
  long service = 0, wireguard_go = 0;
  // The client first, then each of its web-engine processes.
  std::vector<ProcessMemory> client_tree;
  ProcessMemory client() const { return client_tree.front(); }
  ProcessMemory web() const { return summed(std::span(client_tree).subspan(1)); }
  ProcessMemory all() const { return summed(client_tree); }
};

Memory memory(const DemoSystem& system, const ClientPage& page) {
  const auto service = process_in_netns(system.build().bin / "tarnwick-service", system.pc());
  const auto peer = process_in_netns("wireguard-go", system.vpn());
  Memory m;
  m.service = service ? rss_kib(*service) : 0;
  m.wireguard_go = peer ? rss_kib(*peer) : 0;
  m.client_tree = tree_memory(page.pid());
  return m;
}

// Process start to the page drawn, in ms; none when the page did not come. The page's first
// paint when the engine reports one, else the first animation frame after the load event, caught
// by asking the page every 20 ms from process start (so at most that late).
std::optional<double> start_up(const DemoSystem& system, const std::string& socket_name, std::string* kind) {
  const double started = wall_ms();
  ClientPage page(system, socket_name);
  if (!page.started()) return std::nullopt;
  const std::string drawn =
      "if (document.readyState !== 'complete') return null;"
      "const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
      "if (p) return { at: performance.timeOrigin + p.startTime, kind: p.name };"
      "const frame = await new Promise(r => requestAnimationFrame(r));"
      "return { at: performance.timeOrigin + frame, kind: 'first frame after load' };";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto value = page.run(drawn);
    if (value && value->is_object()) {
      *kind = (*value)["kind"].get<std::string>();
      return (*value)["at"].get<double>() - started;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The demo's road, step by step: the sign-in waits for the page's start-up to end first.
bool sign_in(ClientPage& page) { return page.take("start-up") && page.take("sign-in"); }

bool shown_connected(ClientPage& page, bool on) {
  return tarnwick::demo::reached(page, tarnwick::demo::road_step(on ? "connect" : "disconnect"),
                                 page.account());
}

// Presses Connect and returns the click's time (wall clock, ms).
std::optional<double> press_connect(ClientPage& page) {
  const auto clicked = tarnwick::demo::act(page, tarnwick::demo::road_step("connect"), page.account());
  if (!clicked || !clicked->is_number()) return std::nullopt;
  return clicked->get<double>();
}

int fail(const std::string& why) {
  std::cerr << "system_bench: " << why << "\n";
  return 1;
}

void print_memory(const char* when, const Memory& m) {
  std::cout << "memory " << when << ": service " << fixed(mib(m.service)) << " MiB (wireguard-go "
            << fixed(mib(m.wireguard_go)) << " MiB); RSS / PSS " << memory_text(m.client_tree) << "; all "
            << fixed(mib(m.all().rss_kib)) << " / " << fixed(mib(m.all().pss_kib)) << " MiB\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (::geteuid() != 0) return fail("needs root (network namespaces)");
  const auto build = tarnwick::e2e::demo_build_from_environment();
  if (!build) return fail("TARNWICK_DEMO_BUILD does not name the demo build");
  if (!*build) return fail(build->error());
  DemoSystem system(**build);
  if (!system.error().empty()) return fail(system.error());

  std::vector<double> start_ups;
  std::string paint_kind;
  for (int run = 0; run < runs; ++run) {
    const auto took = start_up(system, "start-" + std::to_string(run) + ".sock", &paint_kind);
    if (!took) return fail("the page did not paint");
    start_ups.push_back(*took);
    std::cout << "start-up " << run + 1 << ": " << fixed(*took) << " ms to " << paint_kind << "\n";
  }

  ClientPage page(system, "page.sock");
  if (!page.started() || !sign_in(page)) return fail("no sign-in: " + page.last_error());
  // The client makes its request token with its first request to the service, which a sign-in
  // alone does not send: the page asks for the tunnel's state once, as it does after a start-up.
  if (!page.run("await window.__BRIDGE__.core.invoke('vpn_status', {}); return true;")) {
    return fail("no tunnel state: " + page.last_error());
  }
  const std::string token = tarnwick::test_support::read_file(system.client_folder() / "ipc_token");
  // Idle: the sign-in's own calls have settled and nothing is asked of the client.
  std::this_thread::sleep_for(5s);
  const Memory idle = memory(system, page);
  print_memory("signed in, idle", idle);
  const auto status_idle = status_round_trips(system, token);
  if (!status_idle) return fail("a Status request failed while idle: " + status_idle.error());
  std::cout << "Status idle: median " << fixed(status_idle->median, 3) << " ms, p99 "
            << fixed(status_idle->p99, 3) << " ms\n";

  ServerDatagrams datagrams(system.pc());
  if (!datagrams.ok()) return fail("no packet socket in the pc namespace");
  std::vector<double> connects;
  for (int run = 0; run < runs; ++run) {
    if (run > 0) {
      if (!press_connect(page) || !shown_connected(page, false))
        return fail("no disconnect: " + page.last_error());
      if (!tarnwick::test_support::eventually([&] { return !system.adapter_present(); }, 15s, 50ms)) {
        return fail("the adapter stayed after a disconnect");
      }
    }
    datagrams.drain();
    const auto clicked = press_connect(page);
    if (!clicked) return fail("no click: " + page.last_error());
    const auto first = datagrams.first_since(*clicked, 60s);
    if (!first) return fail("no datagram from the server after the click");
    if (!shown_connected(page, true))
      return fail("the page did not show the tunnel: " + system.service_log());
    connects.push_back(*first - *clicked);
    std::cout << "Connect " << run + 1 << ": " << fixed(connects.back())
              << " ms from the click to the server's first datagram\n";
  }

  // Connected: the page polls its counters every 2 seconds beside the requests timed here.
  std::this_thread::sleep_for(5s);
  const Memory up = memory(system, page);
  print_memory("connected", up);
  const auto status_up = status_round_trips(system, token);
  if (!status_up) return fail("a Status request failed while connected: " + status_up.error());
  std::cout << "Status connected: median " << fixed(status_up->median, 3) << " ms, p99 "
            << fixed(status_up->p99, 3) << " ms\n";

  page.take("quit");
  page.wait_exit(30s);

  const Spread start = spread(start_ups), connect = spread(connects);
  std::cout << "table\tstart-up to first paint\t" << fixed(start.median) << " ms median, "
            << fixed(start.worst) << " ms worst (" << runs << " runs)\tprocess start to " << paint_kind
            << "\n"
            << "table\tConnect: click to first server datagram\t" << fixed(connect.median) << " ms median, "
            << fixed(connect.worst) << " ms worst (" << runs
            << " runs)\tlimit 10000 ms (the service's wait)\n"
            << "table\tStatus round trip, connected\t" << fixed(status_up->median, 3) << " ms median, "
            << fixed(status_up->p99, 3) << " ms p99\tidle " << fixed(status_idle->median, 3) << " ms median, "
            << fixed(status_idle->p99, 3) << " ms p99; limit 3000 ms\n"
            << "table\tservice RSS idle / connected\t" << fixed(mib(idle.service)) << " / "
            << fixed(mib(up.service)) << " MiB\twireguard-go (server) " << fixed(mib(up.wireguard_go))
            << " MiB\n"
            << "table\tclient RSS idle / connected\t" << fixed(mib(idle.client().rss_kib)) << " / "
            << fixed(mib(up.client().rss_kib)) << " MiB\tweb processes " << fixed(mib(idle.web().rss_kib))
            << " / " << fixed(mib(up.web().rss_kib)) << " MiB\n"
            << "table\tclient PSS idle / connected\t" << fixed(mib(idle.client().pss_kib)) << " / "
            << fixed(mib(up.client().pss_kib)) << " MiB\tweb processes " << fixed(mib(idle.web().pss_kib))
            << " / " << fixed(mib(up.web().pss_kib)) << " MiB\n"
            << "table\tclient and web processes PSS idle / connected\t" << fixed(mib(idle.all().pss_kib))
            << " / " << fixed(mib(up.all().pss_kib)) << " MiB\tlimit 120 MiB idle, connected within 10 MiB\n";
  return 0;
}

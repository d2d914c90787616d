// Tunnel throughput, CPU cost and latency: iperf3 from the pc namespace to 10.66.0.1 in the server
// namespace, first through tarnwick-service's tunnel, then through a wireguard-go in the pc
// namespace with the same keys and addresses, in the same run. For each: one TCP stream and four
// parallel streams, each way, each taken several times; the client process's CPU seconds per GiB
// moved, and the server peer's beside it; ping round trips at idle and under a full-speed stream;
// the datagrams the server's and the client's sockets dropped. All of it twice: against Debian's
// wireguard-go as the server, whose own ceiling of about 1 Gbit/s both clients meet, and against a
// server peer built from our data path, fast enough that each client shows its own. Each block's
// last line gives ours / wireguard-go's.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/tunnel/bench_setup.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/topology.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::bench::json_string;
using tarnwick::test_support::cpu_seconds;
using tarnwick::test_support::Topology;

namespace {

constexpr int kSeconds = 5;

// A counter of the namespace's UDP sockets so far (a name of /proc/net/snmp's "Udp:" line), or -1.
long long udp_counter(const std::string& netns, const std::string& counter) {
  const auto result = tarnwick::test_support::run({"ip", "netns", "exec", netns, "cat", "/proc/net/snmp"});
  std::istringstream lines(result.out);
  std::string names, values;
  while (std::getline(lines, names)) {
    if (names.rfind("Udp:", 0) != 0 || !std::getline(lines, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == counter) return std::stoll(value);
  }
  return -1;
}

// Datagrams the UDP sockets of the namespace have dropped so far for want of buffer room, or -1.
long long udp_drops(const std::string& netns) { return udp_counter(netns, "RcvbufErrors"); }

// The tunnel's datagrams so far, both ways, each counted once by the socket it reached: segmented
// sends cross the link as one large packet each, and only the receiving sockets count them one by
// one.
long long tunnel_datagrams(const Topology& t) {
  return udp_counter(t.pc(), "InDatagrams") + udp_counter(t.server(), "InDatagrams");
}

// In a forked child before exec: its stdout goes to /dev/null without flushing the copy of the
// parent's buffer it inherited, which would print the parent's lines a second time.
void silence_stdout() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
}

// `perf stat` on one process for the length of a run, when TUNNEL_BENCH_PERF is set: its system
// calls and context switches.
class PerfCount {
 public:
  PerfCount(pid_t process, const fs::path& output) : output_(output) {
    if (std::getenv("TUNNEL_BENCH_PERF") == nullptr) return;
    perf_ = fork();
    if (perf_ == 0) {
      silence_stdout();
      const std::string pid = std::to_string(process);
      execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter,context-switches", "-p",
             pid.c_str(), "-o", output.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Ends the count: the system calls and context switches, or -1 each when not counted.
  std::pair<long long, long long> finish() {
    if (perf_ <= 0) return {-1, -1};
    ::kill(perf_, SIGINT);
    ::waitpid(perf_, nullptr, 0);
    perf_ = -1;
    long long calls = -1, switches = -1;
    std::ifstream in(output_);
    std::string line;
    while (std::getline(in, line)) {
      const auto comma = line.find(',');
      if (comma == std::string::npos || comma == 0 || !std::isdigit(static_cast<unsigned char>(line[0])))
        continue;
      const long long value = std::stoll(line.substr(0, comma));
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) calls = value;
      if (line.find("context-switches") != std::string::npos) switches = value;
    }
    return {calls, switches};
  }

 private:
  fs::path output_;
  pid_t perf_ = -1;
};

struct Run {
  double bits_per_second = 0;
  double bytes = 0;
  double cpu = 0;                // the client process's seconds during the run
  double peer_cpu = 0;           // the server's wireguard-go's, the same peer for both clients
  long long drops = 0;           // datagrams the server's socket dropped, full
  long long pc_drops = 0;        // and the client's
  long long packets = 0;         // the tunnel's datagrams, both ways
  long long towards_server = 0;  // of them, those the server's namespace received
  long long calls = -1;          // the client's system calls, when counted
  long long switches = -1;       // and its context switches
};

// One iperf3 run (`streams` parallel, each way given by `reverse`) measured at the receiver.
Run iperf(const Topology& t, bool reverse, int streams, pid_t client, pid_t peer) {
  const pid_t server = fork();
  if (server == 0) {
    silence_stdout();
    execlp("ip", "ip", "netns", "exec", t.server().c_str(), "iperf3", "-s", "-1", "-B", "10.66.0.1", "-p",
           "5202", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(300ms);
  // iperf3's client can spin for ever once its server has gone: the run is bounded.
  std::vector<std::string> args = {"timeout",
                                   std::to_string(kSeconds + 15),
                                   "iperf3",
                                   "-c",
                                   "10.66.0.1",
                                   "-p",
                                   "5202",
                                   "-t",
                                   std::to_string(kSeconds),
                                   "-P",
                                   std::to_string(streams),
                                   "-J"};
  if (reverse) args.push_back("-R");
  const double cpu_before = cpu_seconds(client);
  const double peer_before = cpu_seconds(peer);
  const long long drops_before = udp_drops(t.server());
  const long long pc_drops_before = udp_drops(t.pc());
  const long long packets_before = tunnel_datagrams(t);
  const long long towards_before = udp_counter(t.server(), "InDatagrams");
  PerfCount perf(client, t.root() / "perf-stat.csv");
  const auto result = t.in_pc(args);
  const auto [calls, switches] = perf.finish();
  const double cpu_after = cpu_seconds(client);
  const double peer_after = cpu_seconds(peer);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  Run run;
  run.cpu = cpu_after - cpu_before;
  run.peer_cpu = peer_after - peer_before;
  run.drops = udp_drops(t.server()) - drops_before;
  run.pc_drops = udp_drops(t.pc()) - pc_drops_before;
  run.packets = tunnel_datagrams(t) - packets_before;
  run.towards_server = udp_counter(t.server(), "InDatagrams") - towards_before;
  run.calls = calls;
  run.switches = switches;
  const auto at = result.out.find("\"sum_received\"");
  if (at == std::string::npos) return run;
  const std::string tail = result.out.substr(at);
  std::smatch m;
  static const std::regex rate(R"("bits_per_second":\s*([0-9.eE+]+))");
  static const std::regex bytes(R"("bytes":\s*([0-9.eE+]+))");
  if (std::regex_search(tail, m, rate)) run.bits_per_second = std::stod(m[1]);
  if (std::regex_search(tail, m, bytes)) run.bytes = std::stod(m[1]);
  return run;
}

// The average ping round trip to the server's tunnel address in ms, or -1.
double ping_ms(const Topology& t) {
  const auto result = t.in_pc({"ping", "-q", "-c", "20", "-i", "0.1", "-W", "1", "10.66.0.1"});
  std::smatch m;
  static const std::regex rtt(R"(= [0-9.]+/([0-9.]+)/)");
  return std::regex_search(result.out, m, rtt) ? std::stod(m[1]) : -1;
}

// A kind of run taken several times: on a shared machine one run can land in another's burst of
// load, and TCP inside the tunnel reacts to every loss at the server's small socket buffer, so a
// single figure swings; the median of the takes is what compares.
struct Takes {
  std::vector<Run> runs;

  double median_rate() const {
    std::vector<double> rates;
    for (const Run& r : runs) rates.push_back(r.bits_per_second);
    if (rates.empty()) return 0;
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  }
  double lowest_rate() const {
    double low = runs.empty() ? 0 : runs.front().bits_per_second;
    for (const Run& r : runs) low = std::min(low, r.bits_per_second);
    return low;
  }
  double highest_rate() const {
    double high = 0;
    for (const Run& r : runs) high = std::max(high, r.bits_per_second);
    return high;
  }
  // The client's system calls and context switches per datagram of the tunnel, when counted.
  std::pair<double, double> per_packet() const {
    double calls = 0, switches = 0, packets = 0;
    for (const Run& r : runs) {
      if (r.calls < 0 || r.switches < 0) return {-1, -1};
      calls += static_cast<double>(r.calls);
      switches += static_cast<double>(r.switches);
      packets += static_cast<double>(r.packets);
    }
    return packets > 0 ? std::pair{calls / packets, switches / packets} : std::pair{-1.0, -1.0};
  }
  // Datagrams against the flow per datagram with it: mostly the receiver's TCP acknowledgements.
  double against_flow(bool reverse) const {
    double towards = 0, all = 0;
    for (const Run& r : runs) {
      towards += static_cast<double>(r.towards_server);
      all += static_cast<double>(r.packets);
    }
    const double from = all - towards;
    return reverse ? (from > 0 ? towards / from : -1) : (towards > 0 ? from / towards : -1);
  }
  long long drops(bool pc = false) const {
    long long sum = 0;
    for (const Run& r : runs) sum += pc ? r.pc_drops : r.drops;
    return sum;
  }
};

struct Figures {
  Takes up1, down1, up4, down4;
  double ping_idle = -1;
  double ping_loaded_up = -1;    // while one stream fills the tunnel towards the server
  double ping_loaded_down = -1;  // and from it

  double cpu_per_gib(bool peer = false) const {
    double cpu = 0, bytes = 0;
    for (const Takes* takes : {&up1, &down1, &up4, &down4})
      for (const Run& r : takes->runs) {
        cpu += peer ? r.peer_cpu : r.cpu;
        bytes += r.bytes;
      }
    return bytes > 0 ? cpu / (bytes / (1024.0 * 1024.0 * 1024.0)) : 0;
  }
};

constexpr int kTakes = 3;

// Whether the pc's route to the server's tunnel address goes through a tunnel: without one, the
// default route over the plain link reaches it too, and a run would measure that link instead.
bool through_tunnel(const Topology& t) {
  const auto route = t.in_pc({"ip", "route", "get", "10.66.0.1"});
  return route.exit_code == 0 && route.out.find("dev eth0") == std::string::npos;
}

// The takes of each kind interleave, so that a burst of load from elsewhere spreads over all four.
// `keep_up` runs before each take: our service cuts a tunnel whose client has not asked for its
// status for a while, as a desktop client does every few seconds. A take that would bypass the
// tunnel is left out and said.
Figures measure(const Topology& t, pid_t client, pid_t peer, const std::function<void()>& keep_up) {
  Figures f;
  auto take = [&](Takes& takes, bool reverse, int streams) {
    keep_up();
    if (!through_tunnel(t)) {
      std::cerr << "no tunnel to the server: take left out\n";
      return;
    }
    takes.runs.push_back(iperf(t, reverse, streams, client, peer));
  };
  f.ping_idle = ping_ms(t);
  for (int i = 0; i < kTakes; ++i) {
    take(f.up1, false, 1);
    take(f.down1, true, 1);
    take(f.up4, false, 4);
    take(f.down4, true, 4);
  }
  // Round trips while one stream fills the tunnel, each way.
  for (const bool reverse : {false, true}) {
    keep_up();
    std::thread load([&] { iperf(t, reverse, 1, client, peer); });
    std::this_thread::sleep_for(1500ms);
    (reverse ? f.ping_loaded_down : f.ping_loaded_up) = ping_ms(t);
    load.join();
  }
  return f;
}

// "median (lowest-highest)" in Mbit/s.
std::string rate_text(const Takes& takes) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(0) << takes.median_rate() / 1e6 << " (" << takes.lowest_rate() / 1e6
      << "-" << takes.highest_rate() / 1e6 << ")";
  return out.str();
}

void print(const char* who, const Figures& f) {
  std::cout << std::fixed << who << "  1 stream up " << rate_text(f.up1) << " down " << rate_text(f.down1)
            << " Mbit/s | 4 streams up " << rate_text(f.up4) << " down " << rate_text(f.down4) << " Mbit/s | "
            << std::setprecision(2) << f.cpu_per_gib() << " CPU s/GiB (peer " << f.cpu_per_gib(true)
            << ") | ping idle " << std::setprecision(3) << f.ping_idle << " ms, loaded up "
            << f.ping_loaded_up << " down " << f.ping_loaded_down << " ms | server socket drops up "
            << f.up1.drops() << " / " << f.up4.drops() << ", down " << f.down1.drops() << " / "
            << f.down4.drops() << " | client socket drops down " << f.down1.drops(true) << " / "
            << f.down4.drops(true) << "\n";
  std::cout << std::setprecision(3) << "  datagrams against the flow per datagram with it:";
  for (const auto& [name, takes, reverse] : {std::tuple{"1 up", &f.up1, false},
                                             {"1 down", &f.down1, true},
                                             {"4 up", &f.up4, false},
                                             {"4 down", &f.down4, true}})
    std::cout << " " << name << " " << takes->against_flow(reverse);
  std::cout << "\n";
  if (f.up1.per_packet().first < 0) return;
  std::cout << std::setprecision(3) << "  per datagram of the tunnel, system calls / context switches:";
  for (const auto& [name, takes] :
       {std::pair{"1 up", &f.up1}, {"1 down", &f.down1}, {"4 up", &f.up4}, {"4 down", &f.down4}}) {
    const auto [calls, switches] = takes->per_packet();
    std::cout << " " << name << " " << calls << " / " << switches;
  }
  std::cout << "\n";
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Our service's tunnel, connected for the run and disconnected after it.
Figures measure_ours(const Topology& t, pid_t service, pid_t peer) {
  const std::string reply = t.request(
      "{\"Connect\":{\"config\":" + json_string(t.config_text("10.66.0.0/24")) + ",\"killswitch\":false}}");
  if (reply.find("\"ok\":true") == std::string::npos) {
    std::cerr << "connect failed: " << reply;
    return {};
  }
  const Figures ours = measure(t, service, peer, [&] { t.request(R"({"Status":null})"); });
  t.request(R"({"Disconnect":null})");
  return ours;
}

// Our service's tunnel connected for a few seconds, nothing measured.
void measure_nothing(const Topology& t) {
  t.request("{\"Connect\":{\"config\":" + json_string(t.config_text("10.66.0.0/24")) +
            ",\"killswitch\":false}}");
  std::this_thread::sleep_for(3s);
  t.in_pc({"ping", "-q", "-c", "5", "-i", "0.2", "-W", "1", "10.66.0.1"});
  t.request(R"({"Disconnect":null})");
}

// The reference: wireguard-go as the pc's client, same keys, same addresses.
Figures measure_wireguard_go(const Topology& t, pid_t peer) {
  const std::string device = "twc" + std::to_string(::getpid());
  const auto key_file = t.root() / "pc.key";
  std::ofstream(key_file) << t.our_private_key() << "\n";
  ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
  const pid_t client = fork();
  if (client == 0) {
    silence_stdout();
    execlp("ip", "ip", "netns", "exec", t.pc().c_str(), "wireguard-go", "-f", device.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = t.in_pc({"wg", "show", device}).exit_code == 0;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  Figures theirs;
  if (up &&
      t.in_pc({"wg", "set", device, "private-key", key_file.string(), "peer", t.server_public_key(),
               "endpoint", "10.77.0.2:51820", "allowed-ips", "10.66.0.0/24"})
              .exit_code == 0 &&
      t.in_pc({"ip", "addr", "add", "10.66.0.2/32", "dev", device}).exit_code == 0 &&
      t.in_pc({"ip", "link", "set", device, "mtu", "1420", "up"}).exit_code == 0 &&
      t.in_pc({"ip", "route", "add", "10.66.0.0/24", "dev", device}).exit_code == 0) {
    theirs = measure(t, client, peer, [] {});
  }
  ::kill(client, SIGTERM);
  ::waitpid(client, nullptr, 0);
  return theirs;
}

void print_ratio(const Figures& ours, const Figures& theirs) {
  std::cout << std::setprecision(2) << "ratio  1 stream up "
            << ratio(ours.up1.median_rate(), theirs.up1.median_rate()) << " down "
            << ratio(ours.down1.median_rate(), theirs.down1.median_rate()) << " | 4 streams up "
            << ratio(ours.up4.median_rate(), theirs.up4.median_rate()) << " down "
            << ratio(ours.down4.median_rate(), theirs.down4.median_rate()) << " | CPU per GiB "
            << ratio(ours.cpu_per_gib(), theirs.cpu_per_gib()) << "\n";
}

}  // namespace

int main() {
  const auto bin_folder = tarnwick::bench::bench_bin_folder();
  if (!bin_folder) return 1;
  const fs::path bin = *bin_folder;
  Topology t;
  if (!t.ok() || !t.start_service()) {
    std::cerr << "set-up failed\n";
    return 1;
  }
  const pid_t service = t.service_pid();

  // Each client against each server peer; a server peer starts afresh for each client, as ours
  // answers only the first client that reaches it.
  struct Server {
    const char* name;
    std::function<bool()> start;
  };
  const Server servers[] = {
      {"wireguard-go", [&] { return t.start_wireguard_go(); }},
      {"our peer", [&] { return t.start_server_peer(bin / "tw_bench_server_peer"); }},
  };
  // For quicker looks while working: TUNNEL_BENCH_SERVER names the one server to measure against,
  // TUNNEL_BENCH_CLIENT=ours leaves the wireguard-go client out.
  const char* only_server = std::getenv("TUNNEL_BENCH_SERVER");
  const char* only_client = std::getenv("TUNNEL_BENCH_CLIENT");
  const bool theirs_too = only_client == nullptr || std::string(only_client) != "ours";
  bool measured = true;
  if (only_server != nullptr && std::string(only_server) != servers[0].name && servers[0].start()) {
    // The service's first tunnel moves its socket to another port once the tunnel's routes are
    // up, and our server peer keeps to the first port it heard from: a tunnel through the first
    // server takes that move first, as in a whole run.
    measure_nothing(t);
    t.stop_server_peer();
  }
  for (const Server& server : servers) {
    if (only_server != nullptr && std::string(only_server) != server.name) continue;
    Figures ours, theirs;
    if (server.start()) ours = measure_ours(t, service, t.server_peer_pid());
    t.stop_server_peer();
    if (theirs_too && server.start()) theirs = measure_wireguard_go(t, t.server_peer_pid());
    t.stop_server_peer();
    std::cout << "== server: " << server.name << "\n";
    print("ours        ", ours);
    if (!theirs_too) {
      measured = measured && ours.up1.median_rate() > 0;
      continue;
    }
    print("wireguard-go", theirs);
    print_ratio(ours, theirs);
    measured = measured && ours.up1.median_rate() > 0 && theirs.up1.median_rate() > 0;
  }
  return measured ? 0 : 1;
}

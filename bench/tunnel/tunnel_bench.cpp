// Tunnel throughput: iperf3 from the pc namespace to 10.66.0.1 in the server namespace, first
// through tarnwick-service's tunnel, then through a second wireguard-go in the pc namespace with
// the same keys and addresses. Prints both rates and, on the last line, ours / wireguard-go's.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "tests/tunnel/topology.hpp"

using namespace std::chrono_literals;
using tarnwick::tunnel::test::run;
using tarnwick::tunnel::test::Topology;

namespace {

constexpr int kSeconds = 5;

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// The receiver's rate in bit/s of one iperf3 run (each way given by `reverse`), or 0.
double iperf(const Topology& t, bool reverse) {
  const pid_t server = fork();
  if (server == 0) {
    freopen("/dev/null", "w", stdout);
    execlp("ip", "ip", "netns", "exec", t.server().c_str(), "iperf3", "-s", "-1", "-B", "10.66.0.1", "-p", "5202",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> args = {"iperf3", "-c", "10.66.0.1", "-p", "5202", "-t", std::to_string(kSeconds), "-J"};
  if (reverse) args.push_back("-R");
  const auto result = t.in_pc(args);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  const auto at = result.out.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  std::smatch m;
  const std::string tail = result.out.substr(at);
  static const std::regex rate(R"("bits_per_second":\s*([0-9.eE+]+))");
  return std::regex_search(tail, m, rate) ? std::stod(m[1]) : 0;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::cerr << "needs root (network namespaces)\n";
    return 1;
  }
  if (!std::getenv("TARNWICK_BUILD_BIN")) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    ::setenv("TARNWICK_BUILD_BIN", self.c_str(), 1);
  }
  Topology t;
  if (!t.ok() || !t.start_wireguard_go() || !t.start_service()) {
    std::cerr << "set-up failed\n";
    return 1;
  }
  const std::string reply = t.request("{\"Connect\":{\"config\":" + json_string(t.config_text("10.66.0.0/24")) +
                                      ",\"killswitch\":false}}");
  if (reply.find("\"ok\":true") == std::string::npos) {
    std::cerr << "connect failed: " << reply;
    return 1;
  }
  const double ours_up = iperf(t, false);
  const double ours_down = iperf(t, true);
  t.request(R"({"Disconnect":null})");
  t.kill_service(SIGTERM);
  std::this_thread::sleep_for(500ms);

  // The reference: wireguard-go as the pc's client, same keys, same addresses.
  const std::string device = "twc" + std::to_string(::getpid());
  const auto key_file = t.root() / "pc.key";
  std::ofstream(key_file) << t.our_private_key() << "\n";
  ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
  const pid_t client = fork();
  if (client == 0) {
    execlp("ip", "ip", "netns", "exec", t.pc().c_str(), "wireguard-go", "-f", device.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = t.in_pc({"wg", "show", device}).exit_code == 0;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  double theirs_up = 0;
  double theirs_down = 0;
  if (up && t.in_pc({"wg", "set", device, "private-key", key_file.string(), "peer", t.server_public_key(), "endpoint",
                     "10.77.0.2:51820", "allowed-ips", "10.66.0.0/24"}).exit_code == 0 &&
      t.in_pc({"ip", "addr", "add", "10.66.0.2/32", "dev", device}).exit_code == 0 &&
      t.in_pc({"ip", "link", "set", device, "mtu", "1420", "up"}).exit_code == 0 &&
      t.in_pc({"ip", "route", "add", "10.66.0.0/24", "dev", device}).exit_code == 0) {
    theirs_up = iperf(t, false);
    theirs_down = iperf(t, true);
  }
  ::kill(client, SIGTERM);
  ::waitpid(client, nullptr, 0);

  const double ours = (ours_up + ours_down) / 2;
  const double theirs = (theirs_up + theirs_down) / 2;
  std::cout << "ours          up " << ours_up / 1e6 << " Mbit/s, down " << ours_down / 1e6 << " Mbit/s\n";
  std::cout << "wireguard-go  up " << theirs_up / 1e6 << " Mbit/s, down " << theirs_down / 1e6 << " Mbit/s\n";
  std::cout << "ratio " << (theirs > 0 ? ours / theirs : 0) << "\n";
  return theirs > 0 && ours > 0 ? 0 : 1;
}

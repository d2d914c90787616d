// The service's resident memory at rest over many tunnels: 100 Connect/Disconnect pairs, each
// with a burst of traffic through the tunnel, against wireguard-go as the server; the figure at
// rest after the first pair and after the last, for each way of starting the service (as the
// tests start it, `--foreground` with the test's environment, and under the service manager's
// stand-in). An ended tunnel's memory must go back to the system either way.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "bench/tunnel/bench_setup.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/topology.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::bench::json_string;
using tarnwick::test_support::Topology;

namespace {

constexpr int kPairs = 100;
// Long enough for the connection threads to linger out and the allocator to be trimmed after them.
constexpr auto kRest = 2500ms;

// The process whose program is `program`, or -1.
pid_t process_of(const fs::path& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return -1;
}

struct Figures {
  long first_kib = -1;
  long last_kib = -1;
  int failed = 0;
};

// The pairs against a service already up; `service` finds its process.
Figures pairs(const Topology& t, const std::function<pid_t()>& service) {
  Figures f;
  const pid_t iperf_server = fork();
  if (iperf_server == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    execlp("ip", "ip", "netns", "exec", t.server().c_str(), "iperf3", "-s", "-B", "10.66.0.1", "-p", "5203",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string connect =
      "{\"Connect\":{\"config\":" + json_string(t.config_text("10.66.0.0/24")) + ",\"killswitch\":false}}";
  for (int i = 1; i <= kPairs; ++i) {
    if (t.request(connect).find("\"ok\":true") == std::string::npos) {
      ++f.failed;
      continue;
    }
    // A burst that fills many of the loop's datagram slots, both ways.
    t.in_pc({"timeout", "10", "iperf3", "-c", "10.66.0.1", "-p", "5203", "-n", "8M"});
    t.in_pc({"timeout", "10", "iperf3", "-c", "10.66.0.1", "-p", "5203", "-n", "8M", "-R"});
    t.request(R"({"Disconnect":null})");
    if (i == 1 || i == kPairs) {
      std::this_thread::sleep_for(kRest);
      (i == 1 ? f.first_kib : f.last_kib) = tarnwick::test_support::rss_kib(service());
    }
  }
  ::kill(iperf_server, SIGTERM);
  ::waitpid(iperf_server, nullptr, 0);
  return f;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void print(const char* how, const Figures& f) {
  std::printf(
      "%-28s at rest after pair 1: %.1f MiB, after pair %d: %.1f MiB (%+.1f MiB); %d connects failed\n", how,
      mib(f.first_kib), kPairs, mib(f.last_kib), mib(f.last_kib - f.first_kib), f.failed);
}

}  // namespace

int main() {
  const auto bin_folder = tarnwick::bench::bench_bin_folder();
  if (!bin_folder) return 1;
  const fs::path program = fs::canonical(*bin_folder / "tarnwick-service");
  bool measured = true;
  {
    Topology t;
    if (!t.ok() || !t.start_service() || !t.start_wireguard_go()) return 1;
    const Figures f = pairs(t, [&] { return t.service_pid(); });
    print("--foreground (tests' way)", f);
    measured = measured && f.last_kib > 0 && f.failed == 0;
  }
  {
    Topology t;
    if (!t.ok() || !t.start_service_via_sc() || !t.start_wireguard_go()) return 1;
    const Figures f = pairs(t, [&] { return process_of(program); });
    print("service manager (sc start)", f);
    measured = measured && f.last_kib > 0 && f.failed == 0;
  }
  return measured ? 0 : 1;
}

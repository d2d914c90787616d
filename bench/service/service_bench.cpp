// Status round trips per second against the real tarnwick-service (console mode, in a network
// namespace of its own), with 1 and with 50 concurrent clients, and the service's resident memory
// at idle and after 10,000 requests. Needs root. Run: service_bench [<build bin folder>]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/proc_info.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::test_support::rss_kib;

namespace {

const std::string kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kStatus = "{\"auth\":\"" + kToken + "\",\"request\":\"Status\"}\n";
const std::string kExpected = "{\"ok\":true,\"error\":null,\"connected\":false,\"rx\":0,\"tx\":0}\n";

bool status_round_trip() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(48921);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, kStatus.data(), kStatus.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kStatus.size())) {
    std::string reply;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(n));
    ok = reply == kExpected;
  }
  ::close(fd);
  return ok;
}

// Runs `per_client` Status requests on each of `clients` threads inside the namespace; returns
// requests per second, or a negative value if any reply was wrong.
double run_clients(int ns_fd, int clients, int per_client) {
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      if (::setns(ns_fd, CLONE_NEWNET) != 0) ++failures;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_client; ++i) {
        if (!status_round_trip()) ++failures;
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  threads.clear();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (failures.load() != 0) return -1;
  return clients * per_client / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path();
  char pattern[] = "/tmp/tw-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  setenv("TARNWICK_PROGRAMDATA", (root / "programdata").c_str(), 1);
  setenv("TARNWICK_USERS", (root / "users").c_str(), 1);
  // The client runs as root here, so its token is in the profile named after root.
  fs::create_directories(root / "users" / "root" / ".config" / "Tarnwick");
  std::ofstream(root / "users" / "root" / ".config" / "Tarnwick" / "ipc_token") << kToken;

  int code = 1;
  {
    tarnwick::test_support::Netns netns("bench");
    const int ns_fd = netns.fd();
    const pid_t service =
        netns.ok() ? netns.spawn({(bin / "tarnwick-service").string(), "--foreground"}) : -1;
    bool up = false;
    for (int i = 0; i < 200 && service > 0 && !up; ++i) {
      std::this_thread::sleep_for(25ms);
      up = run_clients(ns_fd, 1, 1) > 0;
    }
    if (!up) {
      std::cerr << "service did not come up (root and " << (bin / "tarnwick-service") << " needed)\n";
    } else {
      std::this_thread::sleep_for(500ms);
      const long idle = rss_kib(service);
      const double fifty = run_clients(ns_fd, 50, 200);  // 10,000 requests
      std::this_thread::sleep_for(500ms);
      const long loaded = rss_kib(service);
      const double one = run_clients(ns_fd, 1, 3000);
      std::cout << "status round trips, 1 client:   " << static_cast<long>(one) << " /s\n"
                << "status round trips, 50 clients: " << static_cast<long>(fifty) << " /s\n"
                << "resident memory at idle:        " << idle << " KiB\n"
                << "resident memory after 10,000:   " << loaded << " KiB\n";
      code = one > 0 && fifty > 0 ? 0 : 1;
    }
    if (service > 0) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
  }
  fs::remove_all(root);
  return code;
}

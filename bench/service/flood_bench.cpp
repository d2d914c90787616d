// The real tarnwick-service (console mode, in a namespace of its own) under floods from a second
// local user: 10,000 idle connections, 1,000 clients sending one byte a second, 200 clients each
// sending 100 Status requests; and from 16 more users, each holding its whole cap of 64 idle
// connections. Throughout, the real user (root, profile "root") sends a Status
// every 20 ms; per flood, the slowest and the 99th-percentile answer, the connections the kernel
// dropped from a full listen queue, and the service's threads, descriptors and resident memory at
// the peak and after it are printed. Needs root. Run: flood_bench [<build bin folder>]
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/users.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kStatus = "{\"auth\":\"" + kToken + "\",\"request\":\"Status\"}\n";
const std::string kExpected = "{\"ok\":true,\"error\":null,\"connected\":false,\"rx\":0,\"tx\":0}\n";

int connect_service() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(48921);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string exchange(const std::string& line) {
  const int fd = connect_service();
  if (fd < 0) return "";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

struct Figures {
  long threads, fds, rss_kib;
};
Figures figures(pid_t pid) {
  return {tarnwick::test_support::status_value(pid, "Threads:"),
          tarnwick::test_support::descriptor_count(pid), tarnwick::test_support::status_value(pid, "VmRSS:")};
}

// The real user's Status every 20 ms, in its own thread inside the namespace.
class Probe {
 public:
  explicit Probe(int ns_fd) {
    thread_ = std::jthread([this, ns_fd](std::stop_token stop) {
      if (::setns(ns_fd, CLONE_NEWNET) != 0) return;
      while (!stop.stop_requested()) {
        const auto start = Clock::now();
        const bool ok = exchange(kStatus) == kExpected;
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        {
          std::lock_guard lock(mutex_);
          answers_us_.push_back(took);
          if (!ok) ++failed_;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  struct Answers {
    long count, failed, slowest_us, p99_us;
  };
  // The answers since the last call.
  Answers take() {
    std::lock_guard lock(mutex_);
    Answers answers{static_cast<long>(answers_us_.size()), failed_, 0, 0};
    if (!answers_us_.empty()) {
      std::sort(answers_us_.begin(), answers_us_.end());
      answers.slowest_us = answers_us_.back();
      answers.p99_us = answers_us_[(answers_us_.size() - 1) * 99 / 100];
    }
    answers_us_.clear();
    failed_ = 0;
    return answers;
  }

 private:
  std::mutex mutex_;
  std::vector<long> answers_us_;
  long failed_ = 0;
  std::jthread thread_;
};

// A child as the hostile user in the namespace, running `body`; returns its pid.
template <typename Body>
pid_t as_user(const tarnwick::test_support::ScopedUser& user, int ns_fd, Body body) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  // Ten thousand connections need more descriptors than the usual 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (::setns(ns_fd, CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
      ::setresuid(user.uid(), user.uid(), user.uid()) != 0) {
    ::_exit(2);
  }
  body();
  ::_exit(0);
}

// Children as each of `users`, each holding `per_user` idle connections open until the returned
// descriptor is closed; their pids are added to `children`.
int hold_idle_connections(const std::vector<const tarnwick::test_support::ScopedUser*>& users, int ns_fd,
                          int per_user, std::vector<pid_t>& children) {
  int control[2];
  if (::pipe(control) != 0) return -1;
  for (const auto* user : users) {
    children.push_back(as_user(*user, ns_fd, [&] {
      ::close(control[1]);
      std::vector<int> held;
      for (int i = 0; i < per_user; ++i) held.push_back(connect_service());
      char byte;
      (void)::read(control[0], &byte, 1);
    }));
  }
  ::close(control[0]);
  return control[1];
}

// The service as a service manager starts it, with the usual soft limit of 1024 descriptors,
// whatever limit the shell that runs the bench has.
pid_t spawn_with_usual_file_limit(const tarnwick::test_support::Netns& netns, const fs::path& program) {
  rlimit mine{};
  if (::getrlimit(RLIMIT_NOFILE, &mine) != 0) return -1;
  rlimit usual = mine;
  usual.rlim_cur = std::min<rlim_t>(1024, mine.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &usual);
  const pid_t service = netns.spawn({program.string(), "--foreground"});
  ::setrlimit(RLIMIT_NOFILE, &mine);
  return service;
}

double ms(long us) { return static_cast<double>(us) / 1000.0; }

// Connections the namespace's kernel turned away for a full listen queue, so far.
long listen_drops(const tarnwick::test_support::Netns& netns) {
  return netns.inside([] {
    std::ifstream netstat("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
      if (names.rfind("TcpExt:", 0) != 0) continue;
      std::istringstream n(names), v(values);
      for (std::string name, value; n >> name && v >> value;) {
        if (name == "ListenDrops") return std::stol(value);
      }
    }
    return -1L;
  });
}

// The real user's answers since the last look, on one line; false past the limit.
bool print_answers(const char* when, Probe& probe) {
  const auto answers = probe.take();
  std::cout << "  real user's Status" << when << ": " << answers.count << " sent, " << answers.failed
            << " failed, slowest " << ms(answers.slowest_us) << " ms, 99th percentile " << ms(answers.p99_us)
            << " ms (limit 50 ms)\n";
  return answers.failed == 0 && answers.slowest_us <= 50'000;
}

void report(const char* phase, const Figures& peak, const Figures& after, Probe& probe, long drops,
            bool& within) {
  std::cout << phase << "\n";
  within = print_answers("", probe) && within;
  std::cout << "  connections dropped from the full listen queue: " << drops << "\n"
            << "  at the peak:  threads " << peak.threads << ", descriptors " << peak.fds << ", RSS "
            << peak.rss_kib << " KiB\n"
            << "  after:        threads " << after.threads << ", descriptors " << after.fds << ", RSS "
            << after.rss_kib << " KiB\n";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path();
  char pattern[] = "/tmp/tw-flood-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  ::chmod(root.c_str(), 0755);
  setenv("TARNWICK_PROGRAMDATA", (root / "programdata").c_str(), 1);
  setenv("TARNWICK_USERS", (root / "users").c_str(), 1);
  fs::create_directories(root / "users" / "root" / ".config" / "Tarnwick");
  std::ofstream(root / "users" / "root" / ".config" / "Tarnwick" / "ipc_token") << kToken;

  int code = 1;
  {
    tarnwick::test_support::ScopedUser hostile("f");
    tarnwick::test_support::Netns netns("flood");
    const int ns_fd = netns.fd();
    const pid_t service =
        netns.ok() && hostile.ok() ? spawn_with_usual_file_limit(netns, bin / "tarnwick-service") : -1;
    bool up = false;
    for (int i = 0; i < 200 && service > 0 && !up; ++i) {
      std::this_thread::sleep_for(25ms);
      up = netns.inside([] { return exchange(kStatus) == kExpected; });
    }
    if (!up) {
      std::cerr << "service did not come up (root, useradd and " << (bin / "tarnwick-service")
                << " needed)\n";
    } else {
      std::this_thread::sleep_for(500ms);
      const Figures idle = figures(service);
      std::cout << "idle: threads " << idle.threads << ", descriptors " << idle.fds << ", RSS "
                << idle.rss_kib << " KiB\n";
      Probe probe(ns_fd);
      bool within = true;

      long drops = listen_drops(netns);
      {  // 10,000 idle connections, held 5 seconds
        std::vector<pid_t> children;
        const int release = hold_idle_connections({&hostile}, ns_fd, 10'000, children);
        if (release < 0) return 1;
        std::this_thread::sleep_for(5s);
        const Figures peak = figures(service);
        ::close(release);
        for (const pid_t child : children) ::waitpid(child, nullptr, 0);
        std::this_thread::sleep_for(2s);
        report("10,000 idle connections", peak, figures(service), probe, listen_drops(netns) - drops, within);
      }
      drops = listen_drops(netns);
      {  // 16 more users, each holding its whole cap of 64 idle connections for 5 seconds
        std::vector<std::unique_ptr<tarnwick::test_support::ScopedUser>> crowd;
        std::vector<const tarnwick::test_support::ScopedUser*> users;
        for (int i = 0; i < 16; ++i) {
          crowd.push_back(std::make_unique<tarnwick::test_support::ScopedUser>("c"));
          if (!crowd.back()->ok()) return 1;
          users.push_back(crowd.back().get());
        }
        std::vector<pid_t> children;
        const int release = hold_idle_connections(users, ns_fd, 64, children);
        if (release < 0) return 1;
        // The answers while the users come up to their caps, while they hold them, and while they
        // let go are shown apart; the one that matters most is the middle one.
        std::cout << "16 users at their cap of 64 idle connections\n";
        for (int i = 0; i < 600 && figures(service).fds < 16 * 64; ++i) std::this_thread::sleep_for(50ms);
        within = print_answers(" while they connect", probe) && within;
        std::this_thread::sleep_for(5s);
        const Figures peak = figures(service);
        within = print_answers(" while they hold their caps", probe) && within;
        ::close(release);
        for (const pid_t child : children) ::waitpid(child, nullptr, 0);
        std::this_thread::sleep_for(2s);
        const Figures after = figures(service);
        report("  ...and let go of them", peak, after, probe, listen_drops(netns) - drops, within);
        // Each accept thread keeps the socket it asks the kernel for owners with: up to four more.
        const bool back = after.fds <= idle.fds + 4 && after.rss_kib - idle.rss_kib <= 2048;
        std::cout << "  back near idle (descriptors within 4, RSS within 2 MiB): " << (back ? "yes" : "no")
                  << "\n";
        within = within && back;
      }
      drops = listen_drops(netns);
      {  // 1,000 clients sending one byte a second for 8 seconds
        const pid_t child = as_user(hostile, ns_fd, [] {
          std::vector<int> slow;
          for (int i = 0; i < 1000; ++i) slow.push_back(connect_service());
          for (int second = 0; second < 8; ++second) {
            for (const int fd : slow) {
              if (fd >= 0)
                ::send(fd, &kStatus[static_cast<std::size_t>(second)], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(1s);
          }
        });
        std::this_thread::sleep_for(4s);
        const Figures peak = figures(service);
        ::waitpid(child, nullptr, 0);
        std::this_thread::sleep_for(2s);
        report("1,000 slow clients", peak, figures(service), probe, listen_drops(netns) - drops, within);
      }
      drops = listen_drops(netns);
      {  // 200 clients x 100 Status
        std::atomic<long> peak_rss{0}, peak_threads{0}, peak_fds{0};
        std::atomic<bool> done{false};
        std::jthread sampler([&] {
          while (!done) {
            const Figures f = figures(service);
            peak_rss = std::max(peak_rss.load(), f.rss_kib);
            peak_threads = std::max(peak_threads.load(), f.threads);
            peak_fds = std::max(peak_fds.load(), f.fds);
            std::this_thread::sleep_for(10ms);
          }
        });
        const pid_t child = as_user(hostile, ns_fd, [] {
          std::vector<std::jthread> clients;
          for (int c = 0; c < 200; ++c) {
            clients.emplace_back([] {
              for (int i = 0; i < 100; ++i) exchange(kStatus);
            });
          }
        });
        ::waitpid(child, nullptr, 0);
        done = true;
        sampler.join();
        std::this_thread::sleep_for(2s);
        report("200 clients x 100 Status", {peak_threads, peak_fds, peak_rss}, figures(service), probe,
               listen_drops(netns) - drops, within);
      }
      const Figures end = figures(service);
      const long grown = end.rss_kib - idle.rss_kib;
      std::cout << "RSS after the floods: " << end.rss_kib << " KiB, " << grown << " KiB over idle ("
                << (grown <= 2048 ? "within" : "beyond") << " 2 MiB)\n"
                << "real user's Status within 50 ms throughout: " << (within ? "yes" : "no") << "\n";
      code = within && grown <= 2048 ? 0 : 1;
    }
    if (service > 0) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
  }
  fs::remove_all(root);
  return code;
}

// The desktop client's start-up and memory: the time from starting the process to the page's
// first command call (the page's service check, seen as its probe of the service's port), and the
// memory at idle of the client and of each web-engine process it started: resident (VmRSS, shared
// libraries once per process) and proportional (Pss, what the machine spends; meaningful with the
// client alone on the machine, as other web-engine programs share its libraries). Needs root
// (a private network for the fake service), a display and a session bus. After the runs it prints
// where each process's proportional memory goes, by kind of mapping, from the last run. Run:
//   dbus-run-session -- tests/support/virtual-display client_bench [<build bin folder>] [runs]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/service_link/fake_service.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::test_support::memory_text;
using tarnwick::test_support::ProcessMemory;
using tarnwick::test_support::summed;
using tarnwick::test_support::tree_memory;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// One figure over the runs: the client's, its web processes' and both together.
struct Figures {
  std::vector<double> client, web, total;
  void add(long client_kib, long web_kib) {
    client.push_back(mib(client_kib));
    web.push_back(mib(web_kib));
    total.push_back(mib(client_kib + web_kib));
  }
  std::string medians() const {
    std::ostringstream text;
    text << median(client) << " MiB (client), " << median(web) << " MiB (web processes), " << median(total)
         << " MiB (all)";
    return text.str();
  }
};

// What a mapping of /proc/<pid>/smaps holds, from its path: the kinds that tell what is ours
// (the heap we allocate, the program's own image) from the engine's and the GL stack's pages.
enum class MappingKind { heap, program, webkit, gl, library, shared, file, count };
constexpr std::array<const char*, static_cast<int>(MappingKind::count)> kKindNames = {
    "private anonymous (heaps, stacks, engine pools)",
    "the program's own image",
    "WebKit and JavaScriptCore",
    "GL: Mesa, LLVM, EGL/GLX, DRM",
    "other libraries (GTK, GLib, ...)",
    "shared memory (memfd, shm)",
    "other files (fonts, caches, locale)"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

MappingKind kind_of(std::string_view path, std::string_view program) {
  if (path.empty() || path.starts_with('[')) return MappingKind::heap;
  if (path == program) return MappingKind::program;
  if (contains(path, "memfd:") || path.starts_with("/dev/shm") || path.starts_with("/SYSV") ||
      path.starts_with("/dev/zero")) {
    return MappingKind::shared;
  }
  if (contains(path, "libwebkit2gtk") || contains(path, "libjavascriptcoregtk") ||
      contains(path, "/webkit2gtk-")) {
    return MappingKind::webkit;
  }
  for (std::string_view gl :
       {"libLLVM", "/dri/", "libgallium", "libGL", "libEGL", "libgbm", "libglapi", "libdrm", "libepoxy",
        "libvulkan", "libxcb-glx", "libxshmfence", "libsensors"}) {
    if (contains(path, gl)) return MappingKind::gl;
  }
  if (contains(path, ".so")) return MappingKind::library;
  return MappingKind::file;
}

struct Breakdown {
  std::array<long, static_cast<int>(MappingKind::count)> pss_kib{}, private_dirty_kib{};
};

// Sums each mapping's Pss and Private_Dirty under the kind of its path.
Breakdown smaps_breakdown(pid_t pid) {
  Breakdown breakdown;
  std::error_code error;
  const std::string program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  MappingKind kind = MappingKind::heap;
  std::string line;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (!first.empty() && first.back() != ':') {
      // A mapping's head: range, permissions, offset, device, inode, then the path if any.
      std::string skip, path;
      for (int i = 0; i < 4; ++i) fields >> skip;
      std::getline(fields >> std::ws, path);
      kind = kind_of(path, program);
      continue;
    }
    long kib = 0;
    fields >> kib;
    if (first == "Pss:") breakdown.pss_kib[static_cast<int>(kind)] += kib;
    if (first == "Private_Dirty:") breakdown.private_dirty_kib[static_cast<int>(kind)] += kib;
  }
  return breakdown;
}

void print_breakdown(const std::vector<ProcessMemory>& tree, const std::vector<Breakdown>& breakdowns) {
  std::cout << "proportional memory by kind of mapping, MiB (private dirty in brackets):\n";
  std::cout << "kind";
  for (const ProcessMemory& process : tree) std::cout << "\t" << process.name;
  std::cout << "\n";
  for (int kind = 0; kind < static_cast<int>(MappingKind::count); ++kind) {
    std::cout << kKindNames[kind];
    for (const Breakdown& breakdown : breakdowns) {
      std::cout << "\t" << std::fixed << std::setprecision(1) << mib(breakdown.pss_kib[kind]) << " ("
                << mib(breakdown.private_dirty_kib[kind]) << ")";
    }
    std::cout << "\n";
  }
  std::cout.unsetf(std::ios::floatfield);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (auto error = tarnwick::test_support::enter_private_network()) {
    std::cerr << *error << "\n";
    return 1;
  }
  tarnwick::test::FakeService service("{\"ok\":true}\n");
  if (!service.ok()) {
    std::cerr << "the fake service cannot listen\n";
    return 1;
  }

  std::vector<double> first_call_ms;
  Figures rss, pss;
  std::vector<ProcessMemory> last_tree;
  std::vector<Breakdown> last_breakdowns;
  for (int run = 0; run < runs; ++run) {
    tarnwick::test_support::TempDir home("client-bench");
    tarnwick::test_support::ScopedEnv appdata("APPDATA", (home.path() / "appdata").string());
    tarnwick::test_support::ScopedEnv user_home("HOME", home.path().string());
    tarnwick::test_support::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    tarnwick::test_support::ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());
    tarnwick::test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", home.path().string());
    tarnwick::test_support::ScopedEnv system32("TARNWICK_SYSTEM32", (home.path() / "system32").string());

    const int probes_before = service.probes();
    const auto start = std::chrono::steady_clock::now();
    const pid_t client = tarnwick::test_support::spawn({(bin / "tarnwick").string()});
    if (client <= 0) {
      std::cerr << "the client does not start\n";
      return 1;
    }
    while (service.probes() == probes_before && std::chrono::steady_clock::now() - start < 60s) {
      std::this_thread::sleep_for(500us);
    }
    const auto first_call = std::chrono::steady_clock::now() - start;
    if (service.probes() == probes_before) {
      std::cerr << "the page made no call within 60 s\n";
      ::kill(client, SIGKILL);
      ::waitpid(client, nullptr, 0);
      return 1;
    }
    first_call_ms.push_back(std::chrono::duration<double, std::milli>(first_call).count());

    // Idle: the page's start-up has settled and nothing is asked of the client.
    std::this_thread::sleep_for(5s);
    const std::vector<ProcessMemory> tree = tree_memory(client);
    const ProcessMemory web = summed(std::span(tree).subspan(1));
    rss.add(tree.front().rss_kib, web.rss_kib);
    pss.add(tree.front().pss_kib, web.pss_kib);
    last_tree = tree;
    last_breakdowns.clear();
    for (const ProcessMemory& process : tree) last_breakdowns.push_back(smaps_breakdown(process.pid));

    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    std::cout << "run " << run + 1 << ": first call " << first_call_ms.back() << " ms; idle RSS / PSS "
              << memory_text(tree) << "; all " << rss.total.back() << " / " << pss.total.back() << " MiB\n";
  }
  std::cout << "median over " << runs << " runs: process start to first command call "
            << median(first_call_ms) << " ms; idle resident memory " << rss.medians()
            << "; idle proportional memory " << pss.medians() << "\n";
  print_breakdown(last_tree, last_breakdowns);
  return 0;
}

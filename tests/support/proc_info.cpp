#include "tests/support/proc_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace tarnwick::test_support {
namespace {

std::vector<pid_t> all_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) found.push_back(std::stoi(name));
  }
  return found;
}

// The fields of /proc/<pid>/stat after the command name, from the state on; empty when gone.
std::string stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name in parentheses may hold spaces: the fields after it are read from its end.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 > text.size() ? std::string() : text.substr(close + 2);
}

// A number that follows `field` (a name with its colon) in /proc/<pid>/<file>, or -1.
long proc_value(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string key; in >> key;) {
    if (key != field) continue;
    long value = -1;
    in >> value;
    return value;
  }
  return -1;
}

pid_t parent_of(pid_t pid) {
  std::istringstream rest(stat_fields(pid));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

long status_value(pid_t pid, const std::string& field) { return proc_value(pid, "status", field); }

long voluntary_switches(pid_t pid) {
  long total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "status");
    for (std::string key; in >> key;) {
      if (key != "voluntary_ctxt_switches:") continue;
      long value = 0;
      if (in >> value) total += value;
      break;
    }
  }
  return total;
}

long rss_kib(pid_t pid) { return std::max(0L, status_value(pid, "VmRSS:")); }

long pss_kib(pid_t pid) { return std::max(0L, proc_value(pid, "smaps_rollup", "Pss:")); }

std::string program_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

char process_state(pid_t pid) {
  const std::string rest = stat_fields(pid);
  return rest.empty() ? 0 : rest.front();
}

long descriptor_count(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

double cpu_seconds(pid_t pid) {
  std::istringstream rest(stat_fields(pid));
  // utime and stime are the 14th and 15th fields; the state is the 3rd.
  std::string skipped;
  for (int field = 3; field < 14; ++field)
    if (!(rest >> skipped)) return -1;
  unsigned long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const pid_t pid : all_processes()) parents.emplace_back(pid, parent_of(pid));
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

std::vector<ProcessMemory> tree_memory(pid_t root) {
  std::vector<pid_t> tree{root};
  for (const pid_t child : descendants(root)) tree.push_back(child);
  std::vector<ProcessMemory> measured;
  for (const pid_t pid : tree) measured.push_back({pid, program_name(pid), rss_kib(pid), pss_kib(pid)});
  return measured;
}

ProcessMemory summed(std::span<const ProcessMemory> processes) {
  ProcessMemory sum;
  for (const auto& one : processes) {
    sum.rss_kib += one.rss_kib;
    sum.pss_kib += one.pss_kib;
  }
  return sum;
}

std::string memory_text(std::span<const ProcessMemory> processes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1);
  for (const auto& one : processes) {
    if (&one != processes.data()) text << ", ";
    text << one.name << " " << static_cast<double>(one.rss_kib) / 1024.0 << " / "
         << static_cast<double>(one.pss_kib) / 1024.0 << " MiB";
  }
  return text.str();
}

std::optional<pid_t> process_in_netns(const fs::path& program, const Netns& netns) {
  struct stat wanted {};
  if (::fstat(netns.fd(), &wanted) != 0) return std::nullopt;
  for (const pid_t pid : all_processes()) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    const fs::path exe = fs::read_symlink(proc + "/exe", error);
    if (error) continue;
    const bool same = program.has_parent_path() ? exe == program : exe.filename() == program;
    struct stat in {};
    if (same && ::stat((proc + "/ns/net").c_str(), &in) == 0 && in.st_ino == wanted.st_ino &&
        in.st_dev == wanted.st_dev) {
      return pid;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::test_support

#include "tests/support/processes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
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

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name in parentheses may hold spaces: the fields after it are read from its end.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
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

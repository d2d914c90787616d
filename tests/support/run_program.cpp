#include "tests/support/run_program.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

extern char** environ;

namespace tarnwick::test_support {
namespace {

// The file that execvp would run, found before forking.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs =
      path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// fork, (setns,) exec. `out_fd`/`err_fd` of -1 send a stream to /dev/null.
pid_t start(const std::vector<std::string>& argv, int netns_fd, int out_fd, int err_fd) {
  if (argv.empty()) return -1;
  const std::string file = resolve(argv[0]);
  if (file.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    ::execve(file.c_str(), args.data(), environ);
    ::_exit(127);
  }
  ::close(null_fd);
  return pid;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, int netns_fd) {
  RunResult result;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  const pid_t pid = start(argv, netns_fd, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  {
    // Both pipes at once: a child filling one while we wait on the other would never end.
    std::jthread err_reader([&] { result.err = read_all(err[0]); });
    result.out = read_all(out[0]);
  }
  ::close(out[0]);
  ::close(err[0]);
  if (pid < 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

pid_t spawn(const std::vector<std::string>& argv, int netns_fd, int* stdout_fd) {
  if (stdout_fd == nullptr) return start(argv, netns_fd, -1, -1);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = start(argv, netns_fd, out[1], -1);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return -1;
  }
  *stdout_fd = out[0];
  return pid;
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
  return line;
}

std::string describe_failure(const std::vector<std::string>& argv, const RunResult& result) {
  std::string text = command_line(argv) + " ended with " + std::to_string(result.exit_code);
  if (!result.err.empty()) text += ": " + result.err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace tarnwick::test_support

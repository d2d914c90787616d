#include "platform/process/process.hpp"

#include "platform/errors/os_error.hpp"
#include "platform/paths/paths.hpp"
#include "platform/paths/trusted_folder.hpp"
#include "platform/process/spawn_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace tarnwick::platform {
namespace {

bool is_executable_file(const std::filesystem::path& candidate) {
  std::error_code ec;
  return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> path_folders() { return places_from_environment().search_path; }

std::expected<std::filesystem::path, std::string> search(std::string_view name,
                                                         const std::vector<std::filesystem::path>& folders) {
  if (name.empty()) return std::unexpected(system_error_text(ENOENT));
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  for (const auto& folder : folders) {
    auto candidate = folder / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::unexpected(system_error_text(ENOENT));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<char*> make_argv(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::string& argv0) {
  argv0 = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 1;
}

// Reads both pipes until each reports end of file.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 16384> buffer{};
  int open_count = 2;
  while (open_count > 0) {
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // negative descriptors are ignored by poll
        --open_count;
      }
    }
  }
}

std::expected<ProcessResult, std::string> run_captured_with(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            char* const* environment) {
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  Fd out_read, out_write, err_read, err_write;
  out_read.fd = out_pipe[0];
  out_write.fd = out_pipe[1];
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  err_read.fd = err_pipe[0];
  err_write.fd = err_pipe[1];

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, STDERR_FILENO);

  std::string argv0;
  auto argv = make_argv(program, args, argv0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environment);
  if (rc != 0) return std::unexpected(system_error_text(rc));
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  drain(out_read.fd, err_read.fd, result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error_text(errno));
  }
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace

std::expected<std::filesystem::path, std::string> find_program(std::string_view name, const Places& places) {
  auto folders = places.search_path;
  folders.insert(folders.begin(), places.system32);
  return search(name, folders);
}

std::expected<std::filesystem::path, std::string> find_trusted_program(std::string_view name,
                                                                       const Places& places) {
  const std::filesystem::path given(name);
  const bool named_folder = name.find('/') != std::string_view::npos;
  const auto first = named_folder ? given.parent_path() : places.system32;
  std::vector<std::filesystem::path> folders;
  // The folder where the program is meant to be: one that is there but fails is said so, rather
  // than passed over for a folder of PATH.
  std::error_code ec;
  if (std::filesystem::exists(first, ec)) {
    auto trusted = trusted_folder(first);
    if (!trusted) return std::unexpected(trusted.error());
    folders.push_back(std::move(*trusted));
  }
  if (!named_folder) {
    for (const auto& folder : places.search_path) {
      if (auto trusted = trusted_folder(folder)) folders.push_back(std::move(*trusted));
    }
  }
  return search(given.filename().native(), folders);
}

std::expected<std::filesystem::path, std::string> find_host_program(std::string_view name) {
  auto folders = path_folders();
  folders.emplace_back("/usr/sbin");
  folders.emplace_back("/sbin");
  // The stand-ins run as root for the service: a folder of PATH that another user could fill
  // must not lend them its program.
  std::vector<std::filesystem::path> trusted;
  for (const auto& folder : folders) {
    if (auto checked = trusted_folder(folder)) trusted.push_back(std::move(*checked));
  }
  return search(name, trusted);
}

std::expected<ProcessResult, std::string> run_captured(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
  return run_captured_with(program, args, environ);
}

std::expected<ProcessResult, std::string> run_captured(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::vector<std::string>& environment) {
  std::vector<char*> entries;
  entries.reserve(environment.size() + 1);
  for (const auto& entry : environment) entries.push_back(const_cast<char*>(entry.c_str()));
  entries.push_back(nullptr);
  return run_captured_with(program, args, entries.data());
}

std::expected<pid_t, std::string> start_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
  SpawnSetup setup;
  std::string argv0;
  auto argv = make_argv(program, args, argv0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(system_error_text(rc));
  return pid;
}

std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  SpawnSetup setup;
  setup.new_session();
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  std::string argv0;
  auto argv = make_argv(program, args, argv0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(system_error_text(rc));
  return pid;
}

}  // namespace tarnwick::platform

#include "lib/updater/installer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <csignal>

#include "platform/errors/os_error.hpp"

extern char** environ;

namespace tarnwick::updater {
namespace {

constexpr int kPackageFd = 3;
constexpr const char* kPackagePath = "/proc/self/fd/3";

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The installer starts with default signal handling and nothing blocked, whatever the calling
// thread has set up for itself, in a session of its own.
void detach(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
}

// The package first, while its descriptor is surely still the caller's (it may be one of 0-2 in a
// client started without them); a dup2 onto itself clears its close-on-exec flag.
void give_descriptors(posix_spawn_file_actions_t& actions, int package) {
  posix_spawn_file_actions_adddup2(&actions, package, kPackageFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, kPackageFd + 1);
}

}  // namespace

std::expected<pid_t, std::string> start_installer(int package) {
  SpawnSetup setup;
  detach(setup.attr);
  give_descriptors(setup.actions, package);
  char* argv[] = {const_cast<char*>(kPackagePath), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kPackagePath, &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return std::unexpected(platform::system_error_text(rc));
  return pid;
}

}  // namespace tarnwick::updater

#include "lib/updater/installer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/errors/os_error.hpp"
#include "platform/process/spawn_setup.hpp"

extern char** environ;

namespace tarnwick::updater {
namespace {

constexpr int kPackageFd = 3;
constexpr const char* kPackagePath = "/proc/self/fd/3";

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
  // The installer runs on in a session of its own once the client has ended for it.
  platform::SpawnSetup setup;
  setup.new_session();
  give_descriptors(setup.actions, package);
  char* argv[] = {const_cast<char*>(kPackagePath), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kPackagePath, &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return std::unexpected(platform::system_error_text(rc));
  return pid;
}

}  // namespace tarnwick::updater

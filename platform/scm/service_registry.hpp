#pragma once
// The service manager's records on this host, kept under the ProgramData stand-in:
// <ProgramData>/ServiceControlManager/<name in lower case>/ holds a service's configuration and,
// while it runs, its lock, control socket and current status. What is in a service's folder is
// reached below the folder's descriptor, opened once per command, and never through a link: a
// path read twice may lead to two folders.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/descriptor.hpp"
#include "platform/paths/paths.hpp"
#include "platform/scm/service_status.hpp"

namespace tarnwick::platform::scm {

struct ServiceConfig {
  std::string name;                   // as created; look-ups ignore case, as on Windows
  std::string binary_path;            // the command line: program (quoted when it holds spaces) and arguments
  std::string start_type = "demand";  // boot, system, auto, demand, disabled
  std::string display_name;
};

// The manager's folder under the ProgramData of `places`, where every record below is kept.
std::filesystem::path manager_root(const Places& places);
// Fails with 123 for names that are empty, too long, or hold a path separator or control character.
std::expected<std::filesystem::path, std::uint32_t> service_dir(const Places& places, std::string_view name);

// The service's folder `dir` opened once (O_PATH), links on the way followed; 1060 when absent.
std::expected<Descriptor, std::uint32_t> open_service_folder(const std::filesystem::path& dir);
// The configuration recorded in the folder `dir_fd`; 1060 when absent.
std::expected<ServiceConfig, std::uint32_t> read_service_config(int dir_fd);
// 1073 when present. `environment` ("NAME=value" entries) is recorded with the service: it is the
// one the service starts with, whoever starts it, as the Windows manager gives a service the
// system's environment and never its caller's.
std::expected<void, std::uint32_t> create_service(const Places& places, const ServiceConfig& config,
                                                  const std::vector<std::string>& environment);
// The recorded environment; a fixed plain one for a record that has none.
std::vector<std::string> load_environment(int dir_fd);
// Removes the record of a stopped service.
std::expected<void, std::uint32_t> remove_service_record(const Places& places, std::string_view name);

// What the manager last knew of a service: its status and, while it runs, its process id.
struct CurrentStatus {
  ServiceStatus status;
  long pid = 0;
};

// The manager's folders and records: any user may read them (to query a status), only their
// maker may change them; `sc start` refuses a folder that others could write.
inline constexpr mode_t kRecordFolderMode = 0755;
inline constexpr mode_t kRecordMode = 0644;

// Files inside a service's folder.
inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kControlSocket = "control.sock";
inline constexpr const char* kStatusFile = "status";
inline constexpr const char* kStatusHistory = "status.log";
inline constexpr const char* kDeletePending = "delete-pending";
inline constexpr const char* kEnvironmentFile = "environment";  // root's alone: entries end with NUL

// Writes the current status in one atomic replacement.
void write_current_status(int dir_fd, const CurrentStatus& current);
std::optional<CurrentStatus> read_current_status(int dir_fd);

// Whether a supervisor holds the service's lock, i.e. its process runs. A caller that may not open
// the lock (any user may query a service, only root may start one) goes by whether the process
// that the status records is still there.
bool service_process_alive(int dir_fd);

}  // namespace tarnwick::platform::scm

#include "platform/scm/service_registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <sstream>

#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/scm/win32_error.hpp"

namespace tarnwick::platform::scm {
namespace {

constexpr std::size_t kMaxServiceName = 256;

bool valid_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

// Records are small; a recorded environment is the largest, and twice what a program may be
// started with under the usual 8 MiB stack (a quarter of it for arguments and environment).
constexpr std::size_t kMaxRecordFile = 4 * 1024 * 1024;

// A regular file right below the folder: a link, a pipe or anything else placed there counts as
// no record, and nothing waits.
std::optional<std::string> read_record(int dir_fd, const char* name) {
  const Descriptor file(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto content = platform::read_to_end(file.get(), kMaxRecordFile);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Private to root: a creator's environment may hold what no other user should read.
bool record_environment(const std::filesystem::path& dir, const std::vector<std::string>& environment) {
  std::string text;
  for (const auto& entry : environment) {
    if (entry.find('\0') != std::string::npos) continue;
    text += entry;
    text += '\0';
  }
  const int fd =
      ::open((dir / kEnvironmentFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::fchmod(fd, 0600) == 0 && platform::write_all(fd, text).has_value();
  return ::close(fd) == 0 && written;
}

}  // namespace

std::filesystem::path manager_root(const Places& places) {
  return places.program_data / "ServiceControlManager";
}

std::expected<std::filesystem::path, std::uint32_t> service_dir(const Places& places, std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceName || name == "." || name == "..") {
    return std::unexpected(win32::kErrorInvalidName);
  }
  std::string folder;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return std::unexpected(win32::kErrorInvalidName);
    folder += static_cast<char>(std::tolower(u));
  }
  return manager_root(places) / folder;
}

std::expected<Descriptor, std::uint32_t> open_service_folder(const std::filesystem::path& dir) {
  Descriptor folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(win32::kErrorServiceDoesNotExist);
  return folder;
}

std::expected<ServiceConfig, std::uint32_t> read_service_config(int dir_fd) {
  const auto text = read_record(dir_fd, "config");
  if (!text) return std::unexpected(win32::kErrorServiceDoesNotExist);
  ServiceConfig config;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "name")
      config.name = std::move(value);
    else if (key == "binPath")
      config.binary_path = std::move(value);
    else if (key == "start")
      config.start_type = std::move(value);
    else if (key == "DisplayName")
      config.display_name = std::move(value);
  }
  if (config.name.empty()) return std::unexpected(win32::kErrorServiceDoesNotExist);
  return config;
}

std::expected<void, std::uint32_t> create_service(const Places& places, const ServiceConfig& config,
                                                  const std::vector<std::string>& environment) {
  auto dir = service_dir(places, config.name);
  if (!dir) return std::unexpected(dir.error());
  if (!valid_value(config.binary_path) || !valid_value(config.start_type) ||
      !valid_value(config.display_name)) {
    return std::unexpected(win32::kErrorInvalidParameter);
  }
  std::error_code ec;
  (void)make_folders(manager_root(places), kRecordFolderMode);
  if (std::filesystem::exists(*dir / kDeletePending, ec))
    return std::unexpected(win32::kErrorServiceMarkedForDelete);
  if (auto made = make_folder_at(AT_FDCWD, dir->c_str(), kRecordFolderMode); !made && made.error() != EEXIST)
    return std::unexpected(win32::kErrorAccessDenied);
  // The configuration file is the record itself: created exclusively, so two creators never
  // both succeed.
  const auto path = *dir / "config";
  auto file = open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kRecordMode);
  if (!file)
    return std::unexpected(file.error() == EEXIST ? win32::kErrorServiceExists : win32::kErrorAccessDenied);
  const std::string text = "name=" + config.name + "\nbinPath=" + config.binary_path +
                           "\nstart=" + config.start_type + "\nDisplayName=" + config.display_name + "\n";
  const bool written = platform::write_all(file->get(), text).has_value() && file->close();
  if (!written || !record_environment(*dir, environment)) {
    std::filesystem::remove(path, ec);
    return std::unexpected(win32::kErrorAccessDenied);
  }
  return {};
}

std::vector<std::string> load_environment(int dir_fd) {
  const auto text = read_record(dir_fd, kEnvironmentFile);
  if (!text) return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<std::string> environment;
  std::string_view rest(*text);
  for (auto end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
    environment.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return environment;
}

std::expected<void, std::uint32_t> remove_service_record(const Places& places, std::string_view name) {
  auto dir = service_dir(places, name);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (ec) return std::unexpected(win32::kErrorAccessDenied);
  return {};
}

void write_current_status(int dir_fd, const CurrentStatus& current) {
  const std::string temporary = std::string(kStatusFile) + ".new";
  auto file =
      open_at(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kRecordMode);
  if (!file) return;
  const std::string text = std::to_string(current.pid) + ' ' + format_status(current.status) + '\n';
  if (!platform::write_all(file->get(), text) || !file->close()) return;
  ::renameat(dir_fd, temporary.c_str(), dir_fd, kStatusFile);
}

std::optional<CurrentStatus> read_current_status(int dir_fd) {
  const auto text = read_record(dir_fd, kStatusFile);
  if (!text) return std::nullopt;
  std::string_view view(*text);
  if (view.ends_with('\n')) view.remove_suffix(1);
  const auto space = view.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  CurrentStatus current;
  try {
    current.pid = std::stol(std::string(view.substr(0, space)));
  } catch (...) {
    return std::nullopt;
  }
  const auto status = parse_status(view.substr(space + 1));
  if (!status) return std::nullopt;
  current.status = *status;
  return current;
}

bool service_process_alive(int dir_fd) {
  const int fd = ::openat(dir_fd, kLockFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    const auto current = read_current_status(dir_fd);
    return current && current->pid > 0 &&
           (::kill(static_cast<pid_t>(current->pid), 0) == 0 || errno == EPERM);
  }
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also releases the lock if this call took it
  return held;
}

}  // namespace tarnwick::platform::scm

// `sc`, this host's stand-in for the Windows service-control tool: create, start, stop, query,
// queryex, interrogate, delete, and `control <name> <code> [<event type>]` to deliver any
// control code (5 for shutdown, 13 with a power-event type) to a running service. Messages and
// error codes are those of Windows; the exit status is the low byte of the error code, since
// this host keeps no more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/paths/trusted_folder.hpp"
#include "platform/scm/service_registry.hpp"
#include "platform/scm/service_status.hpp"
#include "platform/scm/win32_error.hpp"
#include "platform/tools/sc/supervisor.hpp"

namespace {

namespace scm = tarnwick::platform::scm;
namespace win32 = tarnwick::platform::win32;
using tarnwick::platform::Places;

int exit_code(std::uint32_t code) {
  const int low = static_cast<int>(code & 0xffu);
  return code == 0 ? 0 : (low == 0 ? 1 : low);
}

int fail(std::string_view what, std::uint32_t code) {
  std::cout << "[SC] " << what << " FAILED " << code << ":\n\n" << scm::win32_error_text(code) << "\n\n";
  return exit_code(code);
}

std::string_view state_name(std::uint32_t state) {
  switch (state) {
    case scm::kServiceStopped: return "STOPPED";
    case scm::kServiceStartPending: return "START_PENDING";
    case scm::kServiceStopPending: return "STOP_PENDING";
    case scm::kServiceRunning: return "RUNNING";
    case scm::kServiceContinuePending: return "CONTINUE_PENDING";
    case scm::kServicePausePending: return "PAUSE_PENDING";
    case scm::kServicePaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

std::string hex(std::uint32_t value) {
  char buffer[16];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  return std::string(buffer, end);
}

void print_status(std::string_view name, const scm::CurrentStatus& current, bool extended) {
  const auto& s = current.status;
  const auto c = s.controls_accepted;
  std::cout << "\nSERVICE_NAME: " << name << "\n"
            << "        TYPE               : " << hex(s.service_type) << "  "
            << (s.service_type == scm::kServiceWin32OwnProcess ? "WIN32_OWN_PROCESS" : "WIN32") << "\n"
            << "        STATE              : " << s.current_state << "  " << state_name(s.current_state)
            << "\n"
            << "                                (" << ((c & scm::kAcceptStop) ? "STOPPABLE" : "NOT_STOPPABLE")
            << ", " << ((c & scm::kAcceptPauseContinue) ? "PAUSABLE" : "NOT_PAUSABLE") << ", "
            << ((c & scm::kAcceptShutdown) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN") << ")\n"
            << "        WIN32_EXIT_CODE    : " << s.win32_exit_code << "  (0x" << hex(s.win32_exit_code)
            << ")\n"
            << "        SERVICE_EXIT_CODE  : " << s.service_specific_exit_code << "  (0x"
            << hex(s.service_specific_exit_code) << ")\n"
            << "        CHECKPOINT         : 0x" << hex(s.check_point) << "\n"
            << "        WAIT_HINT          : 0x" << hex(s.wait_hint) << "\n";
  if (extended) {
    std::cout << "        PID                : " << current.pid << "\n"
              << "        FLAGS              : \n";
  }
}

int usage() {
  std::cout << "DESCRIPTION:\n"
               "        SC is a command line program used for communicating with the\n"
               "        Service Control Manager and services.\n"
               "USAGE:\n"
               "        sc <command> [service name] <option1> <option2>...\n\n"
               "        Commands: create, start, stop, query, queryex, interrogate, delete,\n"
               "        control <name> <code> [<event type>]\n"
               "        create options: binPath= <command line> start= <demand|auto|disabled|boot|system>\n"
               "                        DisplayName= <name> type= own\n";
  return exit_code(win32::kErrorInvalidCommandLine);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

int create(const Places& places, std::string_view name, const std::vector<std::string>& options) {
  scm::ServiceConfig config;
  config.name = std::string(name);
  config.display_name = config.name;
  bool has_binary = false;
  for (std::size_t i = 0; i < options.size(); i += 2) {
    const auto& option = options[i];
    if (i + 1 >= options.size()) return fail("CreateService", win32::kErrorInvalidParameter);
    const auto& value = options[i + 1];
    if (equals_ignoring_case(option, "binPath=")) {
      config.binary_path = value;
      has_binary = !value.empty();
    } else if (equals_ignoring_case(option, "start=")) {
      static const char* kTypes[] = {"boot", "system", "auto", "demand", "disabled"};
      bool known = false;
      for (const char* type : kTypes) known = known || equals_ignoring_case(value, type);
      if (!known) return fail("CreateService", win32::kErrorInvalidParameter);
      config.start_type = value;
    } else if (equals_ignoring_case(option, "DisplayName=")) {
      config.display_name = value;
    } else if (equals_ignoring_case(option, "type=")) {
      if (!equals_ignoring_case(value, "own")) return fail("CreateService", win32::kErrorInvalidParameter);
    } else {
      return fail("CreateService", win32::kErrorInvalidParameter);
    }
  }
  if (!has_binary) return usage();
  // The creator's environment is the service's from now on: one who later starts it has no say.
  const auto created = scm::create_service(places, config, places.environment);
  if (!created) return fail("CreateService", created.error());
  std::cout << "[SC] CreateService SUCCESS\n";
  return 0;
}

// A service's folder and its configuration, read through the folder once opened.
struct OpenedService {
  tarnwick::platform::Descriptor folder;
  scm::ServiceConfig config;
};

std::expected<OpenedService, std::uint32_t> open_service(const Places& places, std::string_view name) {
  auto folder = scm::open_service_folder(*scm::service_dir(places, name));
  if (!folder) return std::unexpected(folder.error());
  auto config = scm::read_service_config(folder->get());
  if (!config) return std::unexpected(config.error());
  return OpenedService{std::move(*folder), std::move(*config)};
}

// The records say what runs with root's rights: records that another user could have written
// (the folder being named by the caller's TARNWICK_PROGRAMDATA, or reached through a link that
// another user may turn elsewhere) start nothing. The folder is resolved and checked once, then
// opened, and every record the start reads or writes is below that descriptor.
std::expected<tarnwick::platform::Descriptor, std::uint32_t> open_checked_folder(
    const std::filesystem::path& checked) {
  tarnwick::platform::Descriptor folder(
      ::open(checked.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(win32::kErrorAccessDenied);
  return folder;
}

int start(const Places& places, std::string_view name, const std::vector<std::string>& arguments) {
  const auto dir = *scm::service_dir(places, name);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec))
    return fail("StartService: OpenService", win32::kErrorServiceDoesNotExist);
  const auto checked = tarnwick::platform::trusted_folder(dir);
  if (!checked) return fail("StartService", win32::kErrorAccessDenied);
  const auto folder = open_checked_folder(*checked);
  if (!folder) return fail("StartService", folder.error());
  const auto config = scm::read_service_config(folder->get());
  if (!config) return fail("StartService: OpenService", config.error());
  struct stat mark {};
  if (::fstatat(folder->get(), scm::kDeletePending, &mark, AT_SYMLINK_NOFOLLOW) == 0)
    return fail("StartService", win32::kErrorServiceMarkedForDelete);
  const auto outcome = tarnwick::sc::start_service(*config, {*checked, folder->get()}, arguments);
  if (outcome.code != 0) return fail("StartService", outcome.code);
  print_status(config->name, outcome.current, true);
  return 0;
}

int control(const Places& places, std::string_view name, std::uint32_t code, std::uint32_t event_type) {
  const auto service = open_service(places, name);
  if (!service) return fail("OpenService", service.error());
  const auto outcome = tarnwick::sc::send_control(service->folder.get(), code, event_type);
  if (outcome.code != 0) return fail("ControlService", outcome.code);
  print_status(service->config.name, outcome.current, false);
  return 0;
}

int query(const Places& places, std::string_view name, bool extended) {
  const auto service = open_service(places, name);
  if (!service) return fail("EnumQueryServicesStatus:OpenService", service.error());
  print_status(service->config.name, tarnwick::sc::query_status(service->folder.get()), extended);
  return 0;
}

// As on Windows, a running service is only marked; it goes once it has stopped. Only whoever may
// write the service's folder may mark it, as only root may stop it.
std::uint32_t mark_for_delete(int dir_fd) {
  auto mark = tarnwick::platform::open_at(
      dir_fd, scm::kDeletePending, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, scm::kRecordMode);
  if (!mark) return mark.error() == EEXIST ? win32::kErrorServiceMarkedForDelete : win32::kErrorAccessDenied;
  if (!tarnwick::platform::write_all(mark->get(), "\n") || !mark->close()) {
    ::unlinkat(dir_fd, scm::kDeletePending, 0);
    return win32::kErrorAccessDenied;
  }
  return 0;
}

int remove(const Places& places, std::string_view name) {
  const auto service = open_service(places, name);
  if (!service) return fail("OpenService", service.error());
  if (scm::service_process_alive(service->folder.get())) {
    if (const auto refused = mark_for_delete(service->folder.get()); refused != 0)
      return fail("DeleteService", refused);
  } else {
    const auto removed = scm::remove_service_record(places, name);
    if (!removed) return fail("DeleteService", removed.error());
  }
  std::cout << "[SC] DeleteService SUCCESS\n";
  return 0;
}

bool parse_number(std::string_view text, std::uint32_t& value) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  const std::string verb = args[0];
  const std::string name = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  // The one reading of the environment: the records' folder and the creator's environment.
  const auto places = tarnwick::platform::places_from_environment();
  if (!scm::service_dir(places, name)) return fail("OpenService", win32::kErrorInvalidName);

  if (equals_ignoring_case(verb, "create")) return create(places, name, rest);
  if (equals_ignoring_case(verb, "start")) return start(places, name, rest);
  if (equals_ignoring_case(verb, "stop") && rest.empty()) return control(places, name, scm::kControlStop, 0);
  if (equals_ignoring_case(verb, "interrogate") && rest.empty())
    return control(places, name, scm::kControlInterrogate, 0);
  if (equals_ignoring_case(verb, "query") && rest.empty()) return query(places, name, false);
  if (equals_ignoring_case(verb, "queryex") && rest.empty()) return query(places, name, true);
  if (equals_ignoring_case(verb, "delete") && rest.empty()) return remove(places, name);
  if (equals_ignoring_case(verb, "control") && (rest.size() == 1 || rest.size() == 2)) {
    std::uint32_t code = 0;
    std::uint32_t event_type = 0;
    if (!parse_number(rest[0], code) || (rest.size() == 2 && !parse_number(rest[1], event_type))) {
      return fail("ControlService", win32::kErrorInvalidParameter);
    }
    return control(places, name, code, event_type);
  }
  return usage();
}

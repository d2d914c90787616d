#include "client/service_link/service_start.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/service_link/endpoint.hpp"
#include "client/service_link/request_client.hpp"
#include "lib/log/line_log.hpp"
#include "lib/text/utf8.hpp"
#include "platform/process/process.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::service_link {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbe = 300ms;
// How often a probe tries again within its time after a refused connection.
constexpr auto kProbeRetry = 20ms;
constexpr auto kProbePause = 250ms;
constexpr auto kStartWait = 8s;

// Whether the service takes a connection within one probe's time. A refused connection is tried
// again until then, as Windows does for the length of a loopback attempt, so a service that
// starts listening during the probe counts, the last probe's included.
// `cause` takes the reason of a port held by another account, the one that says more than a
// silent port.
bool probe(std::string* cause) {
  const auto endpoint = service_endpoint();
  if (!endpoint) return false;
  const auto until = std::chrono::steady_clock::now() + kProbe;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The connection closes at once: the probe sends nothing.
    const auto connected =
        connect_to_service(*endpoint, std::min(left, std::chrono::milliseconds(kProbeRetry)));
    if (connected) return true;
    if (cause != nullptr && connected.error() == kPortOfAnotherAccount) *cause = connected.error();
  }
}

// The running program's full path, or the system's reason.
std::expected<std::filesystem::path, std::string> own_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  return self;
}

std::expected<platform::ProcessResult, std::string> run_sc(const platform::Places& places,
                                                           const std::vector<std::string>& args) {
  auto sc = platform::find_program("sc", places);
  if (!sc) return std::unexpected(sc.error());
  return platform::run_captured(*sc, args);
}

bool says_it_exists(const std::string& output) {
  return output.find("already") != std::string::npos || output.find("exists") != std::string::npos ||
         output.find("déjà") != std::string::npos;
}

// The text inside a PowerShell single-quoted string: each quote doubled.
std::string single_quoted_body(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace

bool ensure_service(const platform::Places& places, std::string* unreachable_cause) {
  std::string cause;
  const auto probe_again = [&cause] {
    cause.clear();
    return probe(&cause);
  };
  // Only the last probe's cause is handed on: an earlier one may have been a stranger gone since.
  const auto gave_up = [&] {
    if (unreachable_cause != nullptr) *unreachable_cause = cause;
    return false;
  };
  if (probe_again()) return true;
  const auto log = profile::service_log(places);
  line_log::write(log, "service injoignable — tentative de démarrage");
  // The service may be starting already or not be installed: the probes below decide.
  (void)run_sc(places, {"start", request_protocol::kServiceName});
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      line_log::write(log, "service toujours injoignable après démarrage");
      return probe_again() || gave_up();
    }
    if (probe_again()) {
      line_log::write(log, "service redémarré avec succès");
      return true;
    }
    std::this_thread::sleep_for(kProbePause);
  }
}

std::expected<void, std::string> install_service(const platform::Places& places) {
  const auto self = own_program();
  if (!self) return std::unexpected(self.error());
  if (!self->has_parent_path()) return std::unexpected(std::string("dossier exe introuvable"));
  const auto program = self->parent_path() / kServiceProgram;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0)
    return std::unexpected("binaire service introuvable : " + program.string());
  // The registered path is enclosed in double quotes, and a quote inside it could not be told
  // from the closing one.
  if (program.string().find('"') != std::string::npos)
    return std::unexpected("chemin du service invalide (guillemet) : " + program.string());

  // The quotes belong to the value: the registered image path is quoted.
  const auto created =
      run_sc(places, {"create", request_protocol::kServiceName, "binPath=", "\"" + program.string() + "\"",
                      "start=", "demand", "DisplayName=", kServiceDisplayName});
  if (!created) return std::unexpected("sc create : " + created.error());
  if (created->exit_code != 0) {
    const std::string output = text::decode_lossy(created->out);
    if (!says_it_exists(output)) return std::unexpected("échec création service : " + output);
  }

  const auto started = run_sc(places, {"start", request_protocol::kServiceName});
  if (!started) return std::unexpected("échec démarrage service : " + started.error());
  if (started->exit_code != 0)
    return std::unexpected("échec démarrage service : " + text::decode_lossy(started->out));
  return {};
}

std::expected<void, std::string> relaunch_elevated(const platform::Places& places) {
  const auto self = own_program();
  if (!self) return std::unexpected("exe introuvable : " + self.error());
  const std::string command = "Start-Process -FilePath '" + single_quoted_body(self->string()) +
                              "' -ArgumentList '--install-service' -Verb RunAs";
  auto powershell = platform::find_program("powershell", places);
  if (!powershell) return std::unexpected("relance : " + powershell.error());
  const auto pid =
      platform::start_process(*powershell, {"-NoProfile", "-WindowStyle", "Hidden", "-Command", command});
  if (!pid) return std::unexpected("relance : " + pid.error());
  // Nobody waits for PowerShell, but it must not stay behind as a zombie while the client runs.
  // The thread only reaps it; it ends with the child, and an exit of the client before that
  // loses nothing. Detached because no one may wait for it.
  std::thread([child = *pid] {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tarnwick::service_link

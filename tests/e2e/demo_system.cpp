/*
 * Builds the demo's network and processes in two namespaces and takes them down again, recording
 * the first failure in error_ instead of throwing. The constructor picks names and credentials for
 * the run. set_up then makes the folders, points environment variables into the scratch root, lays
 * out the LAN and a hosts file, and starts wireguard-go, the development API and the service in
 * that order, stopping at the first step that fails. The API reads the server key file that
 * start_wireguard_go writes, and a reader thread collects the API's output under api_mutex_. The
 * destructor body removes the service and stops the children, so the reader thread is joined only
 * after that, when the members are destroyed.
 */
#include "tests/e2e/demo_system.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/scm/service_status.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPcAddress = "10.79.0.1";
constexpr const char* kVpnAddress = "10.79.0.2";

std::string random_hex(std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::random_device random;
  std::string text;
  while (text.size() < length) text += digits[random() & 0xF];
  return text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// The pid modulo 10000000 has at most 7 digits, so "twe", the pid and 4 hex digits come to at most
// 14 characters, within Linux's 15-character interface names; pid 4242 gives, for example, twe4242
// plus four digits.
DemoSystem::DemoSystem(DemoBuild build) : build_(std::move(build)) {
  // wg's control sockets are shared by every namespace: the name must be the test run's own.
  wg_if_ = "twe" + std::to_string(::getpid() % 10000000) + random_hex(4);
  email_ = "e2e-" + random_hex(6) + "@" + build_.web_domain;
  password_ = "Mdp-" + random_hex(16);
  // Every failing step of set_up sets error_, and this fallback keeps error() non-empty on
  // failure, since callers only test it for emptiness.
  if (!set_up() && error_.empty()) error_ = "the system did not come up";
}

DemoSystem::~DemoSystem() {
  stop_service();
  children_.clear();
  std::error_code ignored;
  // The interface's control socket file is removed here, and any error is ignored in case the file
  // is already gone.
  fs::remove(fs::path("/var/run/wireguard") / (wg_if_ + ".sock"), ignored);
}

bool DemoSystem::set_up() {
  // Each failure sets error_ and returns false through the comma operator, the same pattern every
  // step below uses.
  if (!pc_.ok() || !vpn_.ok()) return (error_ = "namespaces could not be made"), false;
  const fs::path root = root_.path();
  const fs::path home = root / "users" / "root";
  // create_directories also makes missing parents, so users/root comes into being through its
  // .config entry.
  for (const fs::path& dir : {root / "programdata", root / "tmp", root / "runtime", root / "data",
                              root / "cache", home / ".config", updates_folder()}) {
    fs::create_directories(dir);
  }
  // The runtime folder gets owner-only access (0700), the mode expected of XDG_RUNTIME_DIR.
  fs::permissions(root / "runtime", fs::perms::owner_all);
  const std::vector<std::pair<std::string, fs::path>> folders = {
      {"TARNWICK_PROGRAMDATA", root / "programdata"},
      {"TARNWICK_USERS", root / "users"},
      {"HOME", home},
      {"APPDATA", home / ".config"},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", root / "data"},
      {"XDG_CACHE_HOME", root / "cache"},
      {"XDG_RUNTIME_DIR", root / "runtime"},
      {"TMPDIR", root / "tmp"}};
  // The variables are set in this process, so the programs spawned from here on run with them.
  for (const auto& [name, dir] : folders)
    environment_.push_back(std::make_unique<test_support::ScopedEnv>(name, dir.string()));
  // The service and the client find the stand-in tools beside their programs.
  environment_.push_back(
      std::make_unique<test_support::ScopedEnv>("TARNWICK_SYSTEM32", (build_.bin / "system32").string()));

  // The LAN, laid out as the run command lays out the demo's.
  if (test_support::run({(build_.source / "tests/support/veth-lan").string(), pc_.name(), vpn_.name(),
                         kPcAddress, kVpnAddress, kLanHost})
          .exit_code != 0) {
    return (error_ = "the LAN could not be laid out"), false;
  }
  // The web domain resolves to the API for programs started with `ip netns exec` in the pc.
  const fs::path etc = fs::path("/etc/netns") / pc_.name();
  // ip netns exec bind-mounts each file under /etc/netns/<namespace> over the same file in /etc,
  // so only hosts is replaced, and only for those programs.
  fs::create_directories(etc);
  std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n" << kVpnAddress << " " << build_.web_domain << "\n";

  // The order matters: start_api reads the server.key that start_wireguard_go writes, and && stops
  // at the first step that fails, leaving that step's error_.
  return start_wireguard_go() && start_api() && start_service();
}

bool DemoSystem::start_wireguard_go() {
  // On Linux, wireguard-go exits with a warning unless this variable is set; -f keeps it in the
  // foreground, and env replaces itself with it, so the pid is the server's.
  const pid_t server =
      vpn_.spawn({"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", wg_if_});
  if (server < 0) return (error_ = "wireguard-go did not start"), false;
  // Registered before the device check, so a server that starts but never shows its device is
  // still stopped when children_ is cleared.
  children_.emplace_back(server, test_support::Child::by_signal(SIGTERM));
  // wg show fails until the device exists; it is polled every 50 ms for up to 15 s.
  if (!test_support::eventually([&] { return vpn_.run({"wg", "show", wg_if_}).exit_code == 0; }, 15s, 50ms)) {
    return (error_ = "wireguard-go's device " + wg_if_ + " did not appear"), false;
  }
  const auto key = test_support::run({"wg", "genkey"});
  const fs::path key_file = root_.path() / "server.key";
  std::ofstream(key_file) << key.out;
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  const bool up =
      key.exit_code == 0 &&
      vpn_.run({"wg", "set", wg_if_, "listen-port", "51820", "private-key", key_file.string()}).exit_code ==
          0 &&
      vpn_.ip({"addr", "add", std::string(kTunnelServer) + "/24", "dev", wg_if_}) &&
      vpn_.ip({"link", "set", wg_if_, "up"});
  if (!up) return (error_ = "wireguard-go could not be configured"), false;
  return true;
}

bool DemoSystem::start_api() {
  // $0 carries the key file's path into the shell, so wg pubkey reads the key on its standard
  // input; trimmed strips the trailing newline before the key is passed on.
  const auto public_key =
      test_support::run({"sh", "-c", "wg pubkey <\"$0\"", (root_.path() / "server.key").string()});
  if (public_key.exit_code != 0) return (error_ = "no server public key"), false;
  // Set only for the lifetime of this function, so the variable is present while the API is
  // spawned.
  test_support::ScopedEnv demo_password("TARNWICK_DEMO_PASSWORD", password_);
  // spawn stores here a descriptor the API's output can be read from; the reader thread then owns
  // it and closes it.
  int out = -1;
  const pid_t api = vpn_.spawn({(build_.bin / "tarnwick-dev-api").string(),
                                "--listen",
                                std::string(kVpnAddress) + ":443",
                                "--cert",
                                (build_.pki / "server.pem").string(),
                                "--key",
                                (build_.pki / "server.key").string(),
                                "--web-domain",
                                build_.web_domain,
                                "--wg-interface",
                                wg_if_,
                                "--server-public-key",
                                trimmed(public_key.out),
                                "--endpoint",
                                std::string(kVpnAddress) + ":51820",
                                "--allowed-ips",
                                "10.68.0.0/24",
                                "--tunnel-prefix",
                                "10.68.0",
                                "--updates",
                                updates_folder().string(),
                                "--demo-email",
                                email_},
                               &out);
  if (api < 0) return (error_ = "the development API did not start"), false;
  children_.emplace_back(api, test_support::Child::by_signal(SIGTERM));
  // Its lines are read as they come, so a full pipe never stops it.
  api_reader_ = std::jthread([this, out] {
    char buffer[4096];
    // read returns 0 at end of file and -1 on error, and either ends the loop; each chunk is
    // appended under the mutex, since api_log() copies the string from other threads.
    for (ssize_t n = 0; (n = ::read(out, buffer, sizeof buffer)) > 0;) {
      std::lock_guard lock(api_mutex_);
      api_log_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out);
  });
  // Waits for the API's "listening on" line, checking the collected output every 50 ms for up to
  // 15 s.
  if (!test_support::eventually([&] { return api_log().find("listening on") != std::string::npos; }, 15s,
                                50ms)) {
    return (error_ = "the development API did not listen: " + api_log()), false;
  }
  return true;
}

std::string DemoSystem::sc() const { return (build_.bin / "system32" / "sc").string(); }

bool DemoSystem::start_service() {
  const std::string sc = this->sc();
  if (pc_.run({sc, "create", "TarnwickService",
               "binPath=", "\"" + (build_.bin / "tarnwick-service").string() + "\""})
          .exit_code != 0) {
    return (error_ = "sc create failed"), false;
  }
  // Set as soon as the service exists, so stop_service removes it even if the start or the port
  // check below fails.
  service_created_ = true;
  if (pc_.run({sc, "start", "TarnwickService"}).exit_code != 0) return (error_ = "sc start failed"), false;
  const bool answers = test_support::eventually(
      [&] {
        // A connection succeeds once the service listens on port 48921 in pc; the socket is closed
        // at once, since only reachability matters.
        const int fd = pc_.connect_loopback(48921, 2);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      15s, 50ms);
  if (!answers) return (error_ = "the service did not open its port"), false;
  return true;
}

void DemoSystem::stop_service() {
  if (!service_created_) return;
  test_support::run({(build_.source / "tests/support/sc-remove").string(), sc(), pc_.name()});
}

fs::path DemoSystem::client_folder() const {
  return root_.path() / "users" / "root" / ".config" / "Tarnwick";
}

std::string DemoSystem::service_log() const {
  return test_support::read_service_log(root_.path() / "programdata");
}

std::string DemoSystem::api_log() const {
  std::lock_guard lock(api_mutex_);
  return api_log_;
}

bool DemoSystem::ping_from_pc(const std::string& address) const {
  // Sends two echo requests 0.2 s apart and waits up to 2 s for each; ping exits with 0 when at
  // least one reply came.
  return pc_.run({"ping", "-c", "2", "-i", "0.2", "-W", "2", address}).exit_code == 0;
}

// ip link show exits non-zero when no link by that name exists.
bool DemoSystem::adapter_present() const { return pc_.ip({"link", "show", "Tarnwick"}); }

bool DemoSystem::send_resume() const {
  // The control code and the power event type come from the service-status header and are passed
  // as decimal text.
  return pc_.run({sc(), "control", "TarnwickService", std::to_string(platform::scm::kControlPowerEvent),
                  std::to_string(platform::scm::kPbtApmResumeAutomatic)})
             .exit_code == 0;
}

long DemoSystem::server_handshake() const {
  // latest-handshakes prints a peer key and a time for each peer, 0 for a peer never heard from;
  // the largest is kept, so lines "A 0" and "B 42" give 42.
  std::istringstream lines(vpn_.run({"wg", "show", wg_if_, "latest-handshakes"}).out);
  long latest = 0;
  for (std::string peer; lines >> peer;) {
    long when = 0;
    lines >> when;
    latest = std::max(latest, when);
  }
  return latest;
}

}  // namespace tarnwick::e2e

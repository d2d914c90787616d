#include "tests/support/topology.hpp"
#include "tests/support/build_folder.hpp"

#include "tests/support/wait.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarnwick::test_support {

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string pubkey_of(const std::string& private_key) {
  char pattern[] = "/tmp/tw-tunnel-key-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return {};
  const std::string line = private_key + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  auto result = run({"sh", "-c", std::string("wg pubkey < ") + pattern});
  ::unlink(pattern);
  return trimmed(result.out);
}

}  // namespace

RunResult Topology::merged(RunResult result) {
  result.out += result.err;
  result.err.clear();
  return result;
}

Topology::Topology()
    : pc_(std::make_unique<Netns>("pc")),
      server_(std::make_unique<Netns>("srv")),
      wg_name_(unique_device_name("s")),
      folders_("tw-tunnel", kToken) {
  if (auto why = build()) {
    error_ = *why;
    std::fprintf(stderr, "topology not made: %s\n", why->c_str());
    return;
  }
  ok_ = true;
}

std::optional<std::string> Topology::build() {
  if (!pc_->ok()) return "pc namespace: " + pc_->error();
  if (!server_->ok()) return "server namespace: " + server_->error();
  if (!folders_.ok()) return "the scratch folder could not be made";
  const std::string& pc = pc_->name();
  const std::string& server = server_->name();
  // The LAN as the demo system has it.
  const std::vector<std::string> lan = {
      support_script("veth-lan").string(), pc, server, "10.77.0.1", "10.77.0.2", "10.77.0.254"};
  if (const auto result = run(lan); result.exit_code != 0) return describe_failure(lan, result);
  our_private_ = trimmed(run({"wg", "genkey"}).out);
  server_private_ = trimmed(run({"wg", "genkey"}).out);
  our_public_ = pubkey_of(our_private_);
  server_public_ = pubkey_of(server_private_);
  if (our_public_.size() != 44 || server_public_.size() != 44)
    return "wg genkey and wg pubkey gave no key pair";
  std::ofstream(server_key_file()) << server_private_ << "\n";

  // The service gets a temporary folder of its own (the packet library is written there, never
  // over a copy that another test's process has loaded), and a ProgramData that nobody can reach
  // when it runs unprivileged.
  std::error_code made;
  fs::create_directories(folders_.programdata(), made);
  if (made) return folders_.programdata().string() + ": " + made.message();
  return std::nullopt;
}

Topology::~Topology() {
  kill_service(SIGTERM);
  stop_sc_service();
  stop_server_peer();
  // The namespaces end whatever still runs in them (a service's children, a program a test
  // started there) before they go; the folder those processes use goes after, with the members.
  pc_.reset();
  server_.reset();
  // Each variable goes back to what it was before the first change, so the last set is undone first.
  while (!env_.empty()) env_.pop_back();
}

void Topology::set_env(const std::string& name, const std::string& value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

bool Topology::start_wireguard_go() {
  // Debian's wireguard-go refuses to run where the kernel has WireGuard unless told otherwise;
  // env execs it, so the pid is wireguard-go's.
  server_peer_ = Child(server_->spawn({"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
                                       "wireguard-go", "-f", wg_name_}),
                       Child::by_signal(SIGTERM));
  if (!server_peer_.started()) return false;
  // Its control socket can take many seconds to appear on two cores busy with the other tests.
  if (!eventually([&] { return in_server({"wg", "show", wg_name_}).exit_code == 0; }, 30s, 50ms)) {
    std::fprintf(stderr, "wireguard-go: no control socket for %s after 30 s\n", wg_name_.c_str());
    return false;
  }
  return in_server({"wg", "set", wg_name_.c_str(), "listen-port", "51820", "private-key",
                    server_key_file().string(), "peer", our_public_, "allowed-ips", "10.66.0.2/32"})
                 .exit_code == 0 &&
         in_server({"ip", "addr", "add", "10.66.0.1/24", "dev", wg_name_.c_str()}).exit_code == 0 &&
         in_server({"ip", "link", "set", wg_name_.c_str(), "up"}).exit_code == 0;
}

bool Topology::start_server_peer(const fs::path& program) {
  // A temporary folder of its own: the service writes its packet library into its own, and
  // neither may overwrite a copy the other has loaded.
  const auto temp = root() / "server-peer-tmp";
  std::error_code made;
  fs::create_directories(temp, made);
  fs::permissions(temp, fs::perms::owner_all, made);
  int out = -1;
  server_peer_ =
      Child(server_->spawn({"env", "TMPDIR=" + temp.string(),
                            "TARNWICK_PROGRAMDATA=" + (root() / "server-peer-data").string(),
                            program.string(), wg_name_, "51820", server_key_file().string(), our_public_},
                           &out),
            Child::by_signal(SIGTERM));
  if (!server_peer_.started()) return false;
  char ready[6] = {};
  const bool started = out >= 0 && ::read(out, ready, 5) == 5 && std::string(ready) == "ready";
  if (out >= 0) ::close(out);
  return started && in_server({"ip", "addr", "add", "10.66.0.1/24", "dev", wg_name_}).exit_code == 0 &&
         in_server({"ip", "link", "set", wg_name_, "up"}).exit_code == 0;
}

void Topology::stop_server_peer() { server_peer_.stop(); }

std::string Topology::config_text(const std::string& allowed_ips, const std::string& endpoint) const {
  return "[Interface]\nPrivateKey = " + our_private_ +
         "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n[Peer]\nPublicKey = " + server_public_ +
         "\nEndpoint = " + endpoint + "\nAllowedIPs = " + allowed_ips + "\nPersistentKeepalive = 25\n";
}

fs::path Topology::prepare_environment() {
  const fs::path bin = build_bin();
  set_env("TARNWICK_SYSTEM32", (system32_.empty() ? bin / "system32" : system32_).string());
  return bin;
}

bool Topology::add_ipv6() {
  return in_pc({"ip", "addr", "add", "fd77::1/64", "dev", "eth0", "nodad"}).exit_code == 0 &&
         in_server({"ip", "addr", "add", "fd77::2/64", "dev", "eth0", "nodad"}).exit_code == 0;
}

RunResult Topology::sc(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {(build_bin() / "system32" / "sc").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return in_pc(argv);
}

bool Topology::start_service_via_sc() {
  const fs::path bin = prepare_environment();
  if (bin.empty()) return false;
  if (sc({"create", "TarnwickService", "binPath=", "\"" + (bin / "tarnwick-service").string() + "\""})
          .exit_code != 0)
    return false;
  sc_service_ = true;
  if (sc({"start", "TarnwickService"}).exit_code != 0) return false;
  return wait_for_port();
}

void Topology::stop_sc_service() {
  if (!sc_service_) return;
  sc_service_ = false;
  // A service that did not stop must not outlive the test: the script ends it then.
  run({support_script("sc-remove").string(), (build_bin() / "system32" / "sc").string(), pc_->name()});
}

bool Topology::start_service(bool unprivileged) {
  const fs::path bin = prepare_environment();
  if (bin.empty()) return false;
  std::vector<std::string> argv = {(bin / "tarnwick-service").string(), "--foreground"};
  if (unprivileged) {
    // Nobody must reach the folders to write the log and read the token.
    for (const auto& dir : {root(), folders_.users(), folders_.users() / "root", folders_.root_appdata(),
                            folders_.token_file().parent_path()})
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folders_.token_file(), fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::others_read | fs::perms::group_read);
    fs::permissions(folders_.programdata(), fs::perms::all);
    fs::permissions(root() / "tmp", fs::perms::all);
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"});
  }
  service_ = Child(pc_->spawn(argv));
  if (!service_.started()) return false;
  return wait_for_port();
}

bool Topology::wait_for_port() const {
  return eventually([&] { return request(R"({"Status":null})") != "<no connection>"; }, 10s, 50ms);
}

// The child that entered the namespace execs the program, so the signal reaches the service itself.
void Topology::kill_service(int signal) { service_.stop_with(signal); }

std::string Topology::request(const std::string& request_json) const {
  // No receive time-out: a Connect takes as long as its handshake, and CTest bounds a test that hangs.
  return pc_->exchange(48921, "{\"auth\":\"" + kToken + "\",\"request\":" + request_json + "}\n", 0);
}

namespace {

std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff); }

bool send_all(int fd, std::size_t bytes) {
  std::vector<std::uint8_t> chunk(65536);
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - done);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(done + i);
    const ssize_t sent = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads to the end of the stream; the count of bytes that matched the pattern in place.
std::size_t receive_all(int fd) {
  std::vector<std::uint8_t> chunk(65536);
  std::size_t total = 0;
  bool intact = true;
  for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;) {
    for (ssize_t i = 0; i < n; ++i)
      intact =
          intact && chunk[static_cast<std::size_t>(i)] == pattern_byte(total + static_cast<std::size_t>(i));
    total += static_cast<std::size_t>(n);
  }
  return intact ? total : 0;
}

}  // namespace

namespace {

// A socket listening on 10.66.0.1:5300 in the namespace of the calling thread, or -1.
int listen_on_tunnel_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5300);
  ::inet_pton(AF_INET, "10.66.0.1", &address.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool Topology::tcp_round_trip(std::size_t bytes) const {
  // Listening before the client starts: there is then nothing to wait for.
  const int listener = server_->inside([] { return listen_on_tunnel_address(); });
  if (listener < 0) return false;
  std::size_t server_got = 0;
  std::thread server_side([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    server_got = receive_all(peer);
    send_all(peer, server_got);
    ::close(peer);
  });
  std::size_t client_got = 0;
  bool sent = false;
  std::thread client([&] {
    const InNetns inside(*pc_);
    if (!inside.ok()) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5300);
    ::inet_pton(AF_INET, "10.66.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      sent = send_all(fd, bytes);
      ::shutdown(fd, SHUT_WR);
      client_got = receive_all(fd);
    }
    ::close(fd);
  });
  client.join();
  // A failed connect leaves the server in accept: shutting the listener down wakes it.
  ::shutdown(listener, SHUT_RDWR);
  server_side.join();
  ::close(listener);
  return sent && server_got == bytes && client_got == bytes;
}

std::string Topology::service_log() const { return folders_.service_log(); }

}  // namespace tarnwick::test_support

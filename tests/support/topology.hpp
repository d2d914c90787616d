#pragma once
// Two network namespaces joined by a veth pair: "pc", where the real tarnwick-service runs, and
// "server", where Debian's wireguard-go (or the tunnel benchmark's own peer) plays the VPN server.
// Addresses:
//   pc 10.77.0.1/24 (default route via 10.77.0.254), server 10.77.0.2/24 and 10.77.0.254/24,
//   tunnel 10.66.0.2 (ours) and 10.66.0.1 (the server peer's device).
// The namespaces and devices have names no other test on the host uses. Everything the object
// made (processes in its namespaces, the namespaces, resolver files, its folder, the variables it
// set) is removed or put back when it goes, and nothing else. The service's folders, with the
// token `request` presents, are in place and named by the variables from the start.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"

namespace tarnwick::test_support {

class Topology {
 public:
  Topology();
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // Whether everything was made; when not, error() says what failed (also written to stderr).
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& pc() const { return pc_->name(); }
  const std::string& server() const { return server_->name(); }

  // Starts wireguard-go in the server namespace, listening on 51820, with our public key as its
  // one peer. False when it did not come up.
  bool start_wireguard_go();
  // Starts `program` (the tunnel benchmark's server peer) in its place: same device name, port,
  // keys and address; it answers the first client that reaches it and no other.
  bool start_server_peer(const std::filesystem::path& program);
  // Ends whichever server peer runs, so that another can start.
  void stop_server_peer();
  // The server peer's process, or -1 when none was started.
  pid_t server_peer_pid() const { return server_peer_.pid(); }
  // The configuration text the API would serve for this account.
  std::string config_text(const std::string& allowed_ips,
                          const std::string& endpoint = "10.77.0.2:51820") const;

  // Starts `tarnwick-service --foreground` in the pc namespace and waits for its port; with
  // `unprivileged`, as user nobody without capabilities.
  bool start_service(bool unprivileged = false);
  // Installs the service program with the `sc` stand-in and starts it in service mode, in the pc
  // namespace; true once its request port answers. The object stops and deletes it when it goes.
  bool start_service_via_sc();
  // Stops and deletes the service that `start_service_via_sc` started.
  void stop_sc_service();
  // Runs the `sc` stand-in in the pc namespace with these arguments.
  RunResult sc(const std::vector<std::string>& arguments) const;
  // The service manager's record of the states the service reported, one line each.
  std::filesystem::path reported_states_file() const {
    return folders_.programdata() / "ServiceControlManager" / "tarnwickservice" / "status.log";
  }
  // The service started later gets this folder as its system folder instead of the stand-ins'.
  void use_system32(const std::filesystem::path& dir) { system32_ = dir; }
  // Adds fd77::1/64 to the pc's eth0 and fd77::2/64 to the server's.
  bool add_ipv6();
  // Ends the service with `signal` and reaps it.
  void kill_service(int signal);
  // The service's process (the program itself, whatever wrapped its start), or -1 when none was
  // started.
  pid_t service_pid() const { return service_.pid(); }
  // One request line over the local protocol, answered by one reply line (or "<no connection>").
  std::string request(const std::string& request_json) const;
  std::string service_log() const;
  // Sends `bytes` over TCP from the pc to 10.66.0.1 in the server namespace, which sends as many
  // back once it has read them all; true when both sides got exactly what the other sent.
  bool tcp_round_trip(std::size_t bytes) const;

  // Programs in either namespace; both streams are in `out`, so a tool's complaint shows in what
  // a test compares instead of passing for an empty listing.
  RunResult in_pc(const std::vector<std::string>& argv) const { return merged(pc_->run(argv)); }
  RunResult in_server(const std::vector<std::string>& argv) const { return merged(server_->run(argv)); }
  std::filesystem::path resolver_file() const {
    return std::filesystem::path("/etc/netns") / pc() / "resolv.conf";
  }
  const std::filesystem::path& root() const { return folders_.root(); }
  const ServiceFolders& folders() const { return folders_; }
  const std::string& our_private_key() const { return our_private_; }
  const std::string& server_public_key() const { return server_public_; }

 private:
  std::unique_ptr<Netns> pc_;
  std::unique_ptr<Netns> server_;
  std::string wg_name_;  // wg's control sockets are not per namespace: the name must be unique
  ServiceFolders folders_;
  std::string our_private_;
  std::string our_public_;
  std::string server_private_;
  std::string server_public_;
  // The server's private key, written once for whichever server peer starts.
  std::filesystem::path server_key_file() const { return root() / "server.key"; }
  // Sets the service's system folder in this process's environment, which its children inherit;
  // the build's bin folder, or empty when the tests were not started by CTest.
  std::filesystem::path prepare_environment();

  void set_env(const std::string& name, const std::string& value);
  // Makes the namespaces, their link and the keys; what failed, or nothing.
  std::optional<std::string> build();
  // True once the service's request port answers, within 10 s.
  bool wait_for_port() const;
  static RunResult merged(RunResult result);

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::filesystem::path system32_;
  bool sc_service_ = false;
  Child service_;
  Child server_peer_;  // wireguard-go or the benchmark's peer
  bool ok_ = false;
  std::string error_;
};

}  // namespace tarnwick::test_support

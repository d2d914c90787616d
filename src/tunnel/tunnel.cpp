#include "src/tunnel/tunnel.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <utility>
#include <variant>

#include "src/failure_codes.hpp"
#include "src/service_log/service_log.hpp"
#include "src/tunnel/adapter_name.hpp"
#include "src/tunnel/killswitch.hpp"
#include "src/tunnel/network_config.hpp"
#include "src/tunnel/udp_socket.hpp"
#include "src/tunnel/wintun_file.hpp"

namespace tarnwick::tunnel {

namespace {

constexpr std::chrono::seconds kFirstDatagramWait{10};

// CAP_NET_ADMIN is bit 12 of the effective set that /proc/self/status shows in hexadecimal.
bool has_net_admin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    try {
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return (caps >> 12) & 1u;
    } catch (...) {
      return false;
    }
  }
  return false;
}

// What a start has built so far. A failure undoes it all, newest first: the loop is aborted,
// the kill switch's engine closed, the network configuration torn down, the session and then
// the adapter released. Whatever the start has not handed to a Tunnel goes the same way.
class StartGuard {
 public:
  StartGuard() = default;
  ~StartGuard() { undo(); }
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

  std::shared_ptr<wintun::Adapter> adapter;
  std::shared_ptr<wintun::Session> session;
  const TunnelConfig* configured = nullptr;  // set once the network configuration was begun
  std::unique_ptr<DefaultRouteWatch> route_watch;
  std::optional<wfp::EngineHandle> engine;
  std::optional<LoopTask> task;

  // Undoes what was built, then logs `line` when there is one, and gives the start's error.
  std::unexpected<std::string> fail(std::string error, const std::string& line = {}) {
    undo();
    if (!line.empty()) service_log::write(line);
    return std::unexpected(std::move(error));
  }

 private:
  void undo() {
    if (task) task->abort();
    task.reset();
    if (engine) wfp::Api().engine_close(*engine);
    engine.reset();
    route_watch.reset();
    if (configured) teardown_network(*configured);
    configured = nullptr;
    session.reset();
    adapter.reset();
  }
};

}  // namespace

bool is_elevated() { return ::geteuid() == 0 || has_net_admin(); }

std::expected<Tunnel, std::string> start_tunnel(Runtime& runtime, std::string_view config_text,
                                                bool kill_switch) {
  service_log::write(std::string("connect début (killswitch=") + (kill_switch ? "true" : "false") + ")");
  if (!is_elevated())
    return std::unexpected(
        std::string("L'application doit être lancée en administrateur pour créer le tunnel."));

  auto config = parse_config(config_text);
  if (!config) return std::unexpected(config.error());
  service_log::write("config parsée");

  // The socket closes itself on every failure until the loop takes it.
  auto socket = UdpSocket::open(config->endpoint);
  if (!socket) return std::unexpected(socket.error());
  service_log::write("socket UDP prêt");

  StartGuard guard;
  auto library_path = extract_wintun();
  if (!library_path) return guard.fail(library_path.error());
  auto library = wintun::Library::load(library_path->path());
  if (!library) return guard.fail("chargement wintun : " + library.error().text);
  // The adapter keeps the library loaded as long as it needs it.
  auto adapter = (*library)->create_adapter(kAdapterName, kAdapterName);
  if (!adapter) return guard.fail("création adaptateur : " + adapter.error().text);
  guard.adapter = *adapter;

  const auto mtu = static_cast<std::uint32_t>(std::min<std::uint64_t>(config->mtu, UINT32_MAX));
  if (auto set = guard.adapter->set_mtu(mtu); !set)
    service_log::write("définition MTU échouée : " + set.error().text);

  auto session = guard.adapter->start_session(wintun::max_session_capacity);
  if (!session) return guard.fail("session wintun : " + session.error().text);
  guard.session = *session;
  service_log::write("adaptateur wintun prêt");

  guard.configured = &*config;
  if (auto configured = configure_network(*config); !configured) {
    service_log::write("configure échec : " + configured.error());
    return guard.fail(configured.error());
  }
  service_log::write("réseau configuré");
  guard.route_watch = keep_server_route(*config);

  auto index = guard.adapter->interface_index();
  if (!index) return guard.fail("index adaptateur : " + index.error().text);

  if (kill_switch) {
    const auto* server = std::get_if<Ipv4Address>(&config->endpoint.address);
    auto enabled = enable_kill_switch(server ? *server : Ipv4Address{}, *index);
    if (!enabled)
      return guard.fail("kill switch : " + enabled.error(), "kill switch échec : " + enabled.error());
    guard.engine = std::move(*enabled);
    service_log::write("kill switch activé");
  }

  LoopCounters counters;
  auto task = spawn_loop(runtime, *config, guard.session, counters, std::move(*socket));
  if (!task) return guard.fail(task.error(), "run_loop échec : " + task.error());
  guard.task = std::move(*task);
  service_log::write("run_loop lancé, attente réponse serveur");

  if (!counters.reached->wait_first(kFirstDatagramWait))
    return guard.fail(std::string(failure::kNoHandshake), "aucun paquet reçu du serveur (10 s) : abandon");
  service_log::write("serveur joignable, connect OK");

  Tunnel tunnel;
  tunnel.engine = std::exchange(guard.engine, std::nullopt);
  tunnel.config = std::move(*config);
  guard.configured = nullptr;
  tunnel.rx = counters.rx;
  tunnel.tx = counters.tx;
  tunnel.task = *std::exchange(guard.task, std::nullopt);
  tunnel.adapter = std::move(guard.adapter);
  tunnel.session = std::move(guard.session);
  tunnel.route_watch = std::move(guard.route_watch);
  return tunnel;
}

void stop_tunnel(Tunnel tunnel) {
  // The filters go first, so that nothing is blocked while the routes are removed.
  if (tunnel.engine) wfp::Api().engine_close(*tunnel.engine);
  tunnel.task.abort();
  // The watch would otherwise put back the host route that the teardown removes.
  tunnel.route_watch.reset();
  teardown_network(tunnel.config);
  tunnel.session.reset();
  tunnel.adapter.reset();
  tunnel.rx.reset();
  tunnel.tx.reset();
  tunnel.task = LoopTask();
}

}  // namespace tarnwick::tunnel

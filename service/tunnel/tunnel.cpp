#include "service/tunnel/tunnel.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <utility>
#include <variant>

#include "protocol/failure_codes.hpp"
#include "service/tunnel/adapter_name.hpp"
#include "service/tunnel/kill_switch.hpp"
#include "service/tunnel/network_config.hpp"
#include "service/tunnel/udp_socket.hpp"
#include "service/tunnel/wintun_file.hpp"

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

// Ends what `tunnel` holds, in the one order every end follows: the kill switch's engine first,
// so that nothing is blocked while the rest goes; the loop stopped, waiting until it has let go
// of the session and the socket (at its next wait, so at once); the route watch stopped, since it
// would otherwise put back the host route that the teardown removes; the network configuration
// undone when it was made; the session, then the adapter released, which removes the adapter
// since nothing else holds them any more; the counters and the task handle last. Never fails.
void dismantle(Tunnel& tunnel, bool network_configured) {
  if (tunnel.engine) wfp::Api().engine_close(*tunnel.engine);
  tunnel.engine.reset();
  tunnel.task.stop();
  tunnel.route_watch.reset();
  if (network_configured) teardown_network(tunnel.places, *tunnel.log, tunnel.config);
  tunnel.session.reset();
  tunnel.adapter.reset();
  [[maybe_unused]] const LoopCounters released = std::move(tunnel.counters);
  tunnel.task = LoopTask();
}

// The tunnel a start is building. A failure dismantles what was built; whatever the start has
// not handed over on success goes the same way.
class StartGuard {
 public:
  explicit StartGuard(const service_log::Log& log) { tunnel.log = &log; }
  ~StartGuard() {
    if (building_) dismantle(tunnel, network_configured);
  }
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

  Tunnel tunnel;
  bool network_configured = false;  // set once the network configuration was begun

  // Dismantles what was built, then logs `line` when there is one, and gives the start's error.
  std::unexpected<std::string> fail(std::string error, const std::string& line = {}) {
    dismantle(tunnel, network_configured);
    building_ = false;
    if (!line.empty()) tunnel.log->write(line);
    return std::unexpected(std::move(error));
  }

  Tunnel hand_over() {
    building_ = false;
    return std::move(tunnel);
  }

 private:
  bool building_ = true;
};

}  // namespace

bool is_elevated() { return ::geteuid() == 0 || has_net_admin(); }

std::expected<Tunnel, std::string> start_tunnel(Runtime& runtime, const platform::Places& places,
                                                const service_log::Log& log, std::string_view config_text,
                                                bool kill_switch) {
  log.write(std::string("connect début (killswitch=") + (kill_switch ? "true" : "false") + ")");
  if (!is_elevated())
    return std::unexpected(
        std::string("L'application doit être lancée en administrateur pour créer le tunnel."));

  auto config = parse_config(config_text);
  if (!config) return std::unexpected(config.error());
  log.write("config parsée");

  // The socket closes itself on every failure until the loop takes it.
  auto socket = UdpSocket::open(config->endpoint);
  if (!socket) return std::unexpected(socket.error());
  log.write("socket UDP prêt");

  StartGuard guard(log);
  guard.tunnel.config = std::move(*config);
  guard.tunnel.places = places;  // a failed start undoes its steps with the same tools
  const TunnelConfig& configured = guard.tunnel.config;
  auto library_path = extract_wintun(places.temp);
  if (!library_path) return guard.fail(library_path.error());
  auto library = wintun::Library::load(library_path->path());
  if (!library) return guard.fail("chargement wintun : " + library.error().text);
  // The adapter keeps the library loaded as long as it needs it.
  auto adapter = (*library)->create_adapter(kAdapterName, kAdapterName);
  if (!adapter) return guard.fail("création adaptateur : " + adapter.error().text);
  guard.tunnel.adapter = *adapter;

  const auto mtu = static_cast<std::uint32_t>(std::min<std::uint64_t>(configured.mtu, UINT32_MAX));
  if (auto set = guard.tunnel.adapter->set_mtu(mtu); !set)
    log.write("définition MTU échouée : " + set.error().text);

  auto session = guard.tunnel.adapter->start_session(wintun::max_session_capacity);
  if (!session) return guard.fail("session wintun : " + session.error().text);
  guard.tunnel.session = *session;
  log.write("adaptateur wintun prêt");

  guard.network_configured = true;
  if (auto network = configure_network(places, log, configured); !network) {
    log.write("configure échec : " + network.error());
    return guard.fail(network.error());
  }
  log.write("réseau configuré");
  guard.tunnel.route_watch = keep_server_route(places, log, configured);

  auto index = guard.tunnel.adapter->interface_index();
  if (!index) return guard.fail("index adaptateur : " + index.error().text);

  if (kill_switch) {
    const auto* server = std::get_if<Ipv4Address>(&configured.endpoint.address);
    auto enabled = enable_kill_switch(log, server ? *server : Ipv4Address{}, *index);
    if (!enabled)
      return guard.fail("kill switch : " + enabled.error(), "kill switch échec : " + enabled.error());
    guard.tunnel.engine = std::move(*enabled);
    log.write("kill switch activé");
  }

  const LoopCounters& counters = guard.tunnel.counters;
  auto task = spawn_loop(runtime, log, configured, guard.tunnel.session, counters, std::move(*socket));
  if (!task) return guard.fail(task.error(), "run_loop échec : " + task.error());
  guard.tunnel.task = std::move(*task);
  log.write("run_loop lancé, attente réponse serveur");

  if (!counters.reached->wait_first(kFirstDatagramWait))
    return guard.fail(std::string(failure::kNoHandshake), "aucun paquet reçu du serveur (10 s) : abandon");
  log.write("serveur joignable, connect OK");

  return guard.hand_over();
}

void stop_tunnel(Tunnel tunnel) { dismantle(tunnel, true); }

}  // namespace tarnwick::tunnel

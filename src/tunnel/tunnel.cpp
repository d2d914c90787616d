#include "src/tunnel/tunnel.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/process/process.hpp"
#include "src/ipc/service_log.hpp"
#include "src/tunnel/killswitch.hpp"
#include "src/tunnel/network_config.hpp"
#include "src/tunnel/wintun_file.hpp"

namespace tarnwick::tunnel {

namespace {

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

// Turns the configuration's endpoint into a socket address; an IPv6 one is given as such, so
// that connecting the IPv4 socket to it fails as the system says.
std::pair<sockaddr_storage, socklen_t> to_sockaddr(const Endpoint& endpoint) {
  sockaddr_storage storage{};
  if (const auto* v4 = std::get_if<Ipv4Address>(&endpoint.address)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port);
    std::memcpy(&in->sin_addr, v4->octets.data(), 4);
    return {storage, sizeof(sockaddr_in)};
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(endpoint.port);
  std::memcpy(&in6->sin6_addr, std::get<Ipv6Address>(endpoint.address).octets.data(), 16);
  return {storage, sizeof(sockaddr_in6)};
}

// The UDP socket to the server, bound to 0.0.0.0:0, connected, non-blocking, on the runtime.
std::expected<asio::ip::udp::socket, std::string> open_socket(const Endpoint& endpoint, Runtime* runtime) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket UDP : " + platform::os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("socket UDP : " + platform::os_error_text(err));
  }
  const auto [address, length] = to_sockaddr(endpoint);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("connexion UDP : " + platform::os_error_text(err));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("non-bloquant : " + platform::os_error_text(err));
  }
  if (runtime == nullptr) {
    ::close(fd);
    return std::unexpected(std::string("socket asio : aucun runtime asynchrone sur ce fil"));
  }
  asio::ip::udp::socket socket(runtime->context());
  asio::error_code ec;
  socket.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected("socket asio : " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  // Let asio know, so that its own reads return at once instead of waiting.
  socket.non_blocking(true, ec);
  return socket;
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0 || has_net_admin(); }

std::expected<Tunnel, std::string> start_tunnel(std::string_view config_text, bool kill_switch) {
  ipc::write_service_log(std::string("connect début (killswitch=") + (kill_switch ? "true" : "false") + ")");
  if (!is_elevated())
    return std::unexpected(std::string("L'application doit être lancée en administrateur pour créer le tunnel."));

  auto config = parse_config(config_text);
  if (!config) return std::unexpected(config.error());
  ipc::write_service_log("config parsée");

  auto socket = open_socket(config->endpoint, current_runtime());
  if (!socket) return std::unexpected(socket.error());
  ipc::write_service_log("socket UDP prêt");

  auto library_path = extract_wintun();
  if (!library_path) return std::unexpected(library_path.error());
  auto library = wintun::Library::load(*library_path);
  if (!library) return std::unexpected("chargement wintun : " + library.error().text);
  auto adapter = (*library)->create_adapter("Tarnwick", "Tarnwick");
  if (!adapter) return std::unexpected("création adaptateur : " + adapter.error().text);
  library->reset();  // the adapter keeps the library loaded

  const auto mtu = static_cast<std::uint32_t>(std::min<std::uint64_t>(config->mtu, UINT32_MAX));
  if (auto set = (*adapter)->set_mtu(mtu); !set)
    ipc::write_service_log("définition MTU échouée : " + set.error().text);

  auto session = (*adapter)->start_session(wintun::max_session_capacity);
  if (!session) return std::unexpected("session wintun : " + session.error().text);
  ipc::write_service_log("adaptateur wintun prêt");

  auto release = [&] {
    session->reset();
    adapter->reset();
  };

  if (auto configured = configure_network(*config); !configured) {
    ipc::write_service_log("configure échec : " + configured.error());
    teardown_network(*config);
    release();
    return std::unexpected(configured.error());
  }
  ipc::write_service_log("réseau configuré");

  auto index = (*adapter)->interface_index();
  if (!index) {
    teardown_network(*config);
    release();
    return std::unexpected("index adaptateur : " + index.error().text);
  }

  std::optional<wfp::EngineHandle> engine;
  if (kill_switch) {
    const auto* server = std::get_if<Ipv4Address>(&config->endpoint.address);
    auto enabled = enable_kill_switch(server ? *server : Ipv4Address{}, *index);
    if (!enabled) {
      release();
      teardown_network(*config);
      ipc::write_service_log("kill switch échec : " + enabled.error());
      return std::unexpected("kill switch : " + enabled.error());
    }
    engine = std::move(*enabled);
    ipc::write_service_log("kill switch activé");
  }

  Tunnel tunnel;
  tunnel.rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  tunnel.tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto reached = std::make_shared<std::atomic<std::uint64_t>>(0);
  tunnel.task = spawn_loop(current_runtime()->context(), *config, *session, tunnel.rx, tunnel.tx, reached,
                           std::move(*socket));
  ipc::write_service_log("run_loop lancé, attente réponse serveur");

  for (int pauses = 0; reached->load() == 0 && pauses < 100; ++pauses)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  if (reached->load() != 0) {
    ipc::write_service_log("serveur joignable, connect OK");
    tunnel.engine = std::move(engine);
    tunnel.config = std::move(*config);
    tunnel.adapter = std::move(*adapter);
    tunnel.session = std::move(*session);
    return tunnel;
  }

  tunnel.task.abort();
  if (engine) wfp::Api().engine_close(*engine);
  teardown_network(*config);
  release();
  ipc::write_service_log("aucun paquet reçu du serveur (10 s) : abandon");
  return std::unexpected(std::string("NO_HANDSHAKE"));
}

void stop_tunnel(Tunnel tunnel) {
  // The filters go first, so that nothing is blocked while the routes are removed.
  if (tunnel.engine) wfp::Api().engine_close(*tunnel.engine);
  tunnel.task.abort();
  teardown_network(tunnel.config);
  tunnel.session.reset();
  tunnel.adapter.reset();
  tunnel.rx.reset();
  tunnel.tx.reset();
  tunnel.task = LoopTask();
}

namespace {
thread_local Runtime* t_current = nullptr;
}

Runtime::Runtime() : context_(std::make_unique<asio::io_context>()) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  try {
    std::unique_ptr<Runtime> runtime(new Runtime());
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    runtime->work_ = std::make_shared<Guard>(runtime->context_->get_executor());
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    runtime->workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([ctx = runtime->context_.get()] {
        // A task that throws must not take the whole service with it.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
          }
        }
      });
    }
    return runtime;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void Runtime::shutdown() {
  work_.reset();
  context_->stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

RuntimeScope::RuntimeScope(Runtime& runtime) noexcept : previous_(t_current) { t_current = &runtime; }
RuntimeScope::~RuntimeScope() { t_current = previous_; }

Runtime* current_runtime() noexcept { return t_current; }

}  // namespace tarnwick::tunnel

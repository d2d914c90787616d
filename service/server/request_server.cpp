#include "service/server/request_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/os_error.hpp"
#include "platform/files/descriptor.hpp"
#include "platform/files/files.hpp"
#include "platform/sockets/connection_owner.hpp"
#include "protocol/failure_codes.hpp"
#include "protocol/line_reader.hpp"
#include "service/log/exception_cause.hpp"
#include "service/log/service_log.hpp"
#include "service/server/connection_count.hpp"
#include "service/server/connection_threads.hpp"
#include "service/server/request_token.hpp"
#include "service/tunnel/network_config.hpp"

namespace tarnwick::ipc {

namespace {
// Long enough to carry a thread from one connection of a burst to the next, short enough that
// the threads of a flood are gone soon after it.
constexpr std::chrono::milliseconds kThreadLinger{1000};
// Connections served at once before the allocator is asked to give memory back when they end,
// and again when their threads have gone, which free what they kept for themselves as they go.
constexpr std::size_t kTrimAfterBurstOf = 32;
void give_memory_back() { ::malloc_trim(0); }

// One accept thread a core, up to four: past that the kernel's side of accept and the owner
// question dominate and more threads only contend.
unsigned accept_thread_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// A socket listening on address:port; the error is the errno of the step that failed.
std::expected<platform::Descriptor, int> listen_on(const std::string& address, std::uint16_t port) {
  platform::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return std::unexpected(EINVAL);
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return std::unexpected(errno);
  }
  return listener;
}
}  // namespace

struct RequestServer::Shared {
  ServerSettings settings;
  TunnelSlot slot;
  std::atomic<std::int64_t> last_activity{0};
  ConnectionCount connections;
  ConnectionThreads threads{kThreadLinger, kTrimAfterBurstOf, &give_memory_back};
  // Set once run() is over; a request that then comes is not carried out.
  std::atomic<bool> stopped{false};
};

namespace {

using Clock_ms = std::chrono::milliseconds;

// After an accept that failed for want of descriptors or memory, and the period at which the stop
// flag is looked at when the system gave no descriptor to wait on for it.
constexpr Clock_ms kAcceptPause{100};
// An over-long line is answered, then what the client still sends is read and dropped for a
// moment, so closing does not reset the connection before the reply has reached it.
constexpr Clock_ms kDrainTime{2000};
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

void set_receive_timeout(int fd, Clock_ms timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  set_receive_timeout(fd, Clock_ms(200));
  const auto until = std::chrono::steady_clock::now() + kDrainTime;
  std::size_t dropped = 0;
  char buffer[16384];
  while (dropped < kDrainBytes && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

struct Dispatch {
  Response response;
  bool timed = false;  // the lock was obtained, so the timing line is due
};

const std::string kAuthFailed(failure::kAuthFailed);

// The tunnel lock for a request of `user`: "SERVICE_BUSY" once the deadline has passed, and
// "AUTH_FAILED" when the tunnel in the slot is another user's, which this request must not touch.
std::expected<TunnelSlot::Guard, std::string> lock_for(RequestServer& server,
                                                       std::chrono::milliseconds deadline, uid_t user) {
  auto guard = server.lock_tunnel_timeout(deadline);
  if (guard && guard->held_by_other_than(user)) return std::unexpected(kAuthFailed);
  return guard;
}

// One answer per request, each under the tunnel lock with its own deadline.
struct CarryOut {
  RequestServer& server;
  TunnelEngine& engine;
  uid_t user;
  tunnel::Runtime* runtime;

  Dispatch operator()(const ConnectRequest& connect) const {
    auto guard = lock_for(server, kConnectLockDeadline, user);
    if (!guard) return {Response::failure(guard.error()), false};
    if (auto old = guard->take()) engine.stop(std::move(*old));
    engine.cleanup_orphans();
    auto started = engine.start(runtime, connect.config, connect.killswitch);
    if (!started) return {Response::failure(std::move(started.error())), true};
    guard->put(std::move(*started), user);
    return {Response::success(), true};
  }

  Dispatch operator()(const DisconnectRequest&) const {
    auto guard = lock_for(server, kDisconnectLockDeadline, user);
    if (!guard) return {Response::failure(guard.error()), false};
    if (auto old = guard->take()) engine.stop(std::move(*old));
    return {Response::success(), true};
  }

  Dispatch operator()(const StatusRequest&) const {
    auto guard = lock_for(server, kStatusLockDeadline, user);
    if (!guard) return {Response::failure(guard.error()), false};
    const auto& tunnel = guard->tunnel();
    if (!tunnel) return {Response::status(false, 0, 0), true};
    // A loop that ended on its own, or that cannot send at all, carries nothing, though its tunnel
    // stands until stopped.
    return {Response::status(!tunnel->task.ended() && !tunnel->task.cut_off(),
                             tunnel->rx->load(std::memory_order_relaxed),
                             tunnel->tx->load(std::memory_order_relaxed)),
            true};
  }
};

Dispatch carry_out(RequestServer& server, TunnelEngine& engine, const Request& request, uid_t user,
                   tunnel::Runtime* runtime) {
  return std::visit(CarryOut{server, engine, user, runtime}, request);
}

}  // namespace

TunnelEngine TunnelEngine::real() {
  return TunnelEngine{
      .start = [](tunnel::Runtime* runtime, std::string_view config,
                  bool kill_switch) -> std::expected<tunnel::Tunnel, std::string> {
        if (runtime == nullptr) return std::unexpected(std::string("socket asio : aucun runtime asynchrone"));
        return tunnel::start_tunnel(*runtime, config, kill_switch);
      },
      .stop = [](tunnel::Tunnel t) { tunnel::stop_tunnel(std::move(t)); },
      .cleanup_orphans = [] { tunnel::cleanup_orphans(); },
  };
}

RequestServer::RequestServer(ServerSettings settings) : shared_(std::make_shared<Shared>()) {
  shared_->settings = std::move(settings);
  if (shared_->settings.clock == nullptr) shared_->settings.clock = &Clock::system();
}

std::int64_t RequestServer::last_activity() const {
  return shared_->last_activity.load(std::memory_order_relaxed);
}

std::expected<void, std::string> RequestServer::run(const StopSignal& stop) {
  const auto& settings = shared_->settings;
  const std::string where = settings.address + ":" + std::to_string(settings.port);

  const auto listening = listen_on(settings.address, settings.port);
  if (!listening) {
    std::string error = "ipc : bind " + where + " : " + platform::os_error_text(listening.error());
    std::cerr << error << "\n";
    return std::unexpected(std::move(error));
  }
  const int listener = listening->get();

  const int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);

  if (settings.on_listening) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    settings.on_listening(ntohs(bound.sin_port));
  }

  {
    // A flood queues thousands of connections ahead of a real client's; several threads taking
    // them share that wait. Only the first looks at the idle cut, as one loop did.
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < accept_thread_count(); ++i) {
      try {
        helpers.emplace_back([this, listener, &stop] { accept_loop(listener, stop, false); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the ones that started share the listener
      }
    }
    accept_loop(listener, stop, true);
  }
  // After the accept loops, so that every connection they took sees it; with release order, so
  // that a request which takes the tunnel lock after the host's final stop of the tunnel does.
  shared_->stopped.store(true, std::memory_order_release);
  return {};
}

namespace {

// Waits until a client may be waiting on `listener`, `stop` is set, or `timeout` has passed
// (negative: no time-out). A failed wait takes the whole pause, so that a broken listener is
// not spun on.
void wait_for_client(int listener, const StopSignal& stop, int timeout_ms) {
  if (stop.descriptor() < 0 && (timeout_ms < 0 || timeout_ms > kAcceptPause.count())) {
    timeout_ms = static_cast<int>(kAcceptPause.count());
  }
  pollfd waiting[2] = {{listener, POLLIN, 0}, {stop.descriptor(), POLLIN, 0}};
  const int ready = ::poll(waiting, 2, timeout_ms);
  if ((ready < 0 && errno != EINTR) || (waiting[0].revents & POLLERR) != 0) {
    std::this_thread::sleep_for(kAcceptPause);
  }
}

}  // namespace

void RequestServer::accept_loop(int listener, const StopSignal& stop, bool checks_idle) {
  std::vector<int> burst;
  burst.reserve(platform::kMaxOwnerBurst);
  auto next_idle_check = std::chrono::steady_clock::now() + kIdleCheckPeriod;
  for (;;) {
    if (stop.is_set()) break;
    // Everything already waiting is taken at once, so the owners of the whole burst are found
    // with one question and a client queued behind a flood is reached sooner.
    int error = 0;
    while (burst.size() < platform::kMaxOwnerBurst) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        error = errno;
        break;
      }
      burst.push_back(fd);
    }
    if (!burst.empty()) {
      admit(burst);
      burst.clear();
    } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
      // Asleep until a client or the stop comes; the loop that runs the idle cut also wakes for it.
      const auto until_check =
          std::chrono::ceil<Clock_ms>(next_idle_check - std::chrono::steady_clock::now()).count();
      wait_for_client(listener, stop,
                      checks_idle ? static_cast<int>(std::max<std::int64_t>(until_check, 0)) : -1);
    } else {
      // Out of descriptors or memory: the waiting client stays queued, and polling again at
      // once would only spin, so the whole pause is taken.
      std::this_thread::sleep_for(kAcceptPause);
    }
    if (checks_idle && std::chrono::steady_clock::now() >= next_idle_check) {
      idle_check();
      next_idle_check = std::chrono::steady_clock::now() + kIdleCheckPeriod;
    }
  }
}

void RequestServer::admit(std::span<const int> burst) {
  const auto& settings = shared_->settings;
  const auto owners = platform::connection_owners(burst);
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const int fd = burst[i];
    const std::optional<uid_t> owner = owners[i];
    switch (shared_->connections.admit(owner, settings.max_connections, settings.max_connections_per_user)) {
      case ConnectionCount::Admission::Admitted: break;
      case ConnectionCount::Admission::RefusedFirstOfBurst:
        service_log::write("ipc : trop de connexions simultanées" +
                           (owner ? " (utilisateur " + std::to_string(*owner) + ")" : std::string()) +
                           " — connexions refusées");
        [[fallthrough]];
      case ConnectionCount::Admission::Refused: ::close(fd); continue;
    }
    const bool served = shared_->threads.run([server = *this, fd, owner]() mutable {
      server.serve_request(fd, owner);
      server.release(owner);
    });
    if (!served) {
      // No thread to serve it: the client sees the connection close without a reply.
      ::close(fd);
      release(owner);
    }
  }
}

void RequestServer::release(std::optional<uid_t> owner) {
  // After a burst the connection threads' allocator arenas hold memory nobody uses any more.
  if (shared_->connections.release(owner, kTrimAfterBurstOf)) give_memory_back();
}

void RequestServer::serve_request(int fd, std::optional<uid_t> owner) {
  const platform::Descriptor connection(fd);  // closed however the request ends
  const auto deadline = std::chrono::steady_clock::now() + shared_->settings.read_timeout;

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string line;
  const auto read = read_line(fd, line, kMaxRequestLine, WholeLineBy{deadline});
  const bool too_long = !read && read.error().fault == LineFault::too_long;
  if (!read && !too_long) return;

  const std::string reply = answer(std::move(line), owner);
  // A client that has gone misses its reply; nobody else is owed it, nor is anything more sent.
  if (reply.empty() || !platform::send_all(fd, reply)) return;
  if (too_long) drain(fd);
}

std::string RequestServer::answer(std::string line, std::optional<uid_t> caller) {
  try {
    auto envelope = line.size() <= kMaxRequestLine ? parse_envelope(line)
                                                   : std::unexpected(std::string("request line too long"));
    line = std::string();  // the configuration text is not needed twice
    if (!envelope) return write_response_line(Response::failure("requête invalide"));
    // While a tunnel stands, another user's request is refused as if its token were wrong: it
    // neither waits for the lock, nor keeps the tunnel from its idle cut, nor sees its counters.
    if (!authorised(*envelope, caller)) return write_response_line(Response::failure(kAuthFailed));
    return reply_to(envelope->request, *caller);
  } catch (...) {
    // Out of memory before any tunnel work: the client sees the connection close.
    return {};
  }
}

bool RequestServer::authorised(const IpcEnvelope& envelope, std::optional<uid_t> caller) const {
  const auto token = caller ? find_request_token(*caller) : std::nullopt;
  return token && tokens_equal(envelope.auth, *token) && !shared_->slot.held_by_other_than(*caller);
}

std::string RequestServer::reply_to(Request& request, uid_t user) {
  auto& settings = shared_->settings;
  Clock& clock = *settings.clock;
  try {
    const auto started = clock.monotonic_now();
    shared_->last_activity.store(clock.unix_seconds(), std::memory_order_relaxed);
    auto outcome = carry_out(*this, settings.engine, request, user, settings.runtime);
    if (outcome.timed) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started).count();
      service_log::write("requête " + std::string(request_name(request)) + " traitée en " +
                         std::to_string(elapsed) + " ms");
    }
    return write_response_line(outcome.response);
  } catch (...) {
    service_log::write("panic dans serve_request");
    service_log::write_exception_cause("cause de la panique : ");
    return write_response_line(Response::failure("erreur interne du service"));
  }
}

std::expected<TunnelSlot::Guard, std::string> RequestServer::lock_tunnel_timeout(
    std::chrono::milliseconds deadline) {
  Clock& clock = *shared_->settings.clock;
  const auto until = clock.monotonic_now() + deadline;
  for (;;) {
    {
      auto guard = shared_->slot.try_lock();
      // Looked at under the lock: whoever saw the server still serving holds it, and the host's
      // final stop of the tunnel, which takes the lock, waits for them before it frees anything.
      if (guard && shared_->stopped.load(std::memory_order_acquire))
        return std::unexpected(std::string(failure::kServiceBusy));
      if (guard && !guard->poisoned()) return std::move(*guard);
      if (clock.monotonic_now() >= until) return std::unexpected(std::string(failure::kServiceBusy));
    }
    clock.sleep_for(kLockRetryPause);
  }
}

void RequestServer::stop_current_tunnel() {
  auto guard = shared_->slot.lock();
  if (auto old = guard.take()) shared_->settings.engine.stop(std::move(*old));
}

void RequestServer::idle_check() {
  const auto now = shared_->settings.clock->unix_seconds();
  if (now - shared_->last_activity.load(std::memory_order_relaxed) < kIdleCutSeconds) return;
  auto guard = shared_->slot.try_lock();
  if (!guard || guard->poisoned()) return;
  if (auto old = guard->take()) {
    shared_->settings.engine.stop(std::move(*old));
    service_log::write("aucun client depuis 45 s — tunnel coupé");
  }
}

bool RequestServer::cleanup_orphans_unless_tunnel_up() {
  auto guard = shared_->slot.lock();
  if (guard.tunnel()) return false;
  shared_->settings.engine.cleanup_orphans();
  return true;
}

}  // namespace tarnwick::ipc

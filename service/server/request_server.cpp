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
#include "platform/sockets/connection_owner.hpp"
#include "service/server/connection.hpp"
#include "service/server/request_handler.hpp"

namespace tarnwick::service {

namespace {
// Long enough to carry a thread from one connection of a burst to the next, short enough that
// the threads of a flood are gone soon after it.
constexpr std::chrono::milliseconds kThreadLinger{1000};
// Connections served at once before the allocator is asked to give memory back when they end,
// and again when their threads have gone, which free what they kept for themselves as they go.
constexpr std::size_t kTrimAfterBurstOf = 32;
void give_memory_back() { ::malloc_trim(0); }

// After an accept that failed for want of descriptors or memory, and the period at which the stop
// flag is looked at when the system gave no descriptor to wait on for it.
constexpr std::chrono::milliseconds kAcceptPause{100};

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

RequestServer::RequestServer(TunnelKeeper& tunnel, ServerSettings settings)
    : tunnel_(tunnel),
      settings_(std::move(settings)),
      threads_(kThreadLinger, kTrimAfterBurstOf, &give_memory_back) {}

std::expected<void, std::string> RequestServer::run(const StopSignal& stop) {
  const std::string where = settings_.address + ":" + std::to_string(settings_.port);

  const auto listening = listen_on(settings_.address, settings_.port);
  if (!listening) {
    std::string error = "ipc : bind " + where + " : " + platform::os_error_text(listening.error());
    std::cerr << error << "\n";
    return std::unexpected(std::move(error));
  }
  const int listener = listening->get();

  const int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);

  if (settings_.on_listening) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    settings_.on_listening(ntohs(bound.sin_port));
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
  // After the accept loops, so that every connection they took sees it.
  tunnel_.stop_serving();
  return {};
}

void RequestServer::close() {
  closing_.set();
  threads_.close();
}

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
          std::chrono::ceil<std::chrono::milliseconds>(next_idle_check - std::chrono::steady_clock::now())
              .count();
      wait_for_client(listener, stop,
                      checks_idle ? static_cast<int>(std::max<std::int64_t>(until_check, 0)) : -1);
    } else {
      // Out of descriptors or memory: the waiting client stays queued, and polling again at
      // once would only spin, so the whole pause is taken.
      std::this_thread::sleep_for(kAcceptPause);
    }
    if (checks_idle && std::chrono::steady_clock::now() >= next_idle_check) {
      tunnel_.idle_check();
      next_idle_check = std::chrono::steady_clock::now() + kIdleCheckPeriod;
    }
  }
}

void RequestServer::admit(std::span<const int> burst) {
  const auto owners = platform::connection_owners(burst);
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const int fd = burst[i];
    const std::optional<uid_t> owner = owners[i];
    switch (connections_.admit(owner, settings_.max_connections, settings_.max_connections_per_user)) {
      case ConnectionCount::Admission::Admitted: break;
      case ConnectionCount::Admission::RefusedFirstOfBurst:
        tunnel_.log().write("ipc : trop de connexions simultanées" +
                            (owner ? " (utilisateur " + std::to_string(*owner) + ")" : std::string()) +
                            " — connexions refusées");
        [[fallthrough]];
      case ConnectionCount::Admission::Refused: ::close(fd); continue;
    }
    // The thread is joined by close(), which the server's destructor runs: `this` outlives it.
    const bool served = threads_.run([this, fd, owner] {
      serve_request(fd, owner);
      release(owner);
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
  if (connections_.release(owner, kTrimAfterBurstOf)) give_memory_back();
}

void RequestServer::serve_request(int fd, std::optional<uid_t> owner) {
  serve_connection(fd, settings_.read_timeout, closing_.descriptor(),
                   [this, owner](std::string line) { return answer(std::move(line), owner, tunnel_); });
}

}  // namespace tarnwick::service

#include "src/tunnel/packet_loop.hpp"

#include <poll.h>

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/wireguard/peer.hpp"
#include "src/ipc/service_log.hpp"

namespace tarnwick::tunnel {

using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;

// Shared by the loop and its handle. The pointers name the loop's waitable objects while it runs;
// they are set, cleared and used only on the loop's strand.
struct LoopTask::Control {
  explicit Control(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::atomic<bool> aborted{false};
  asio::ip::udp::socket* socket = nullptr;
  asio::posix::stream_descriptor* adapter = nullptr;
  asio::steady_timer* timer = nullptr;
};

void LoopTask::abort() {
  if (!control_) return;
  control_->aborted.store(true);
  asio::post(control_->strand, [control = control_] {
    asio::error_code ignored;
    if (control->socket) control->socket->cancel(ignored);
    if (control->adapter) control->adapter->cancel(ignored);
    if (control->timer) control->timer->cancel();
  });
}

namespace {

constexpr std::size_t kBufferSize = 65536;

std::string os_text(const asio::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

wireguard::Endpoint to_wireguard(const Endpoint& endpoint) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&endpoint.address))
    return wireguard::Endpoint::v4(v4->octets, endpoint.port);
  return wireguard::Endpoint::v6(std::get<Ipv6Address>(endpoint.address).octets, endpoint.port);
}

// The session owns its wait descriptor: hand it back before asio would close it.
struct BorrowedDescriptor {
  asio::posix::stream_descriptor descriptor;
  BorrowedDescriptor(const Strand& strand, int fd) : descriptor(strand, fd) {}
  ~BorrowedDescriptor() { descriptor.release(); }
};

// Clears the control's pointers when the loop's frame goes, however it ends.
struct Registration {
  LoopTask::Control& control;
  ~Registration() {
    control.socket = nullptr;
    control.adapter = nullptr;
    control.timer = nullptr;
  }
};

enum class Ready { adapter, socket, timer };

awaitable<void> run_loop(std::shared_ptr<LoopTask::Control> control, TunnelConfig config,
                         std::shared_ptr<wintun::Session> session, Counter rx, Counter tx, Counter reached,
                         asio::ip::udp::socket socket) {
  wireguard::PeerConfig peer_config;
  peer_config.private_key = config.private_key;
  peer_config.peer_public_key = config.public_key;
  peer_config.persistent_keepalive = config.persistent_keepalive;
  peer_config.local_index = 0;
  auto created = wireguard::Peer::create(std::move(peer_config));
  if (!created) co_return;
  auto& peer = **created;

  BorrowedDescriptor adapter(control->strand, session->read_wait_fd());
  asio::steady_timer timer(control->strand);
  Registration registration{*control};
  control->socket = &socket;
  control->adapter = &adapter.descriptor;
  control->timer = &timer;

  std::vector<std::uint8_t> adapter_buffer(kBufferSize, 0);
  std::vector<std::uint8_t> datagram_buffer(kBufferSize, 0);
  std::vector<std::uint8_t> output(kBufferSize, 0);
  const wireguard::Endpoint server = to_wireguard(config.endpoint);
  std::minstd_rand choose(std::random_device{}());
  auto next_tick = std::chrono::steady_clock::now();  // the first tick comes at once

  // Sends at once when the socket can take the datagram, else waits until it can.
  auto send = [&](std::span<const std::uint8_t> datagram) -> awaitable<asio::error_code> {
    for (;;) {
      asio::error_code ec;
      socket.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      co_await socket.async_wait(asio::ip::udp::socket::wait_write, use_awaitable);
    }
  };

  try {
    for (;;) {
      if (control->aborted.load()) co_return;

      // Whatever is ready now, looked at from a random start so that none of the three starves
      // the others; only when nothing is, the loop sleeps on all three at once.
      std::array<pollfd, 2> fds{pollfd{adapter.descriptor.native_handle(), POLLIN, 0},
                                pollfd{socket.native_handle(), POLLIN, 0}};
      ::poll(fds.data(), fds.size(), 0);
      const std::array<bool, 3> ready{fds[0].revents != 0, fds[1].revents != 0,
                                      std::chrono::steady_clock::now() >= next_tick};
      std::optional<Ready> which;
      const auto start = static_cast<std::size_t>(choose() % 3);
      for (std::size_t i = 0; i < 3 && !which; ++i) {
        const std::size_t k = (start + i) % 3;
        if (ready[k]) which = static_cast<Ready>(k);
      }
      if (!which) {
        using namespace asio::experimental::awaitable_operators;
        timer.expires_at(next_tick);
        co_await (adapter.descriptor.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable) ||
                  socket.async_wait(asio::ip::udp::socket::wait_read, use_awaitable) ||
                  timer.async_wait(use_awaitable));
        continue;
      }

      const auto now = std::chrono::steady_clock::now();
      switch (*which) {
        case Ready::adapter: {
          auto read = session->receive_into(adapter_buffer);
          if (!read) {
            if (read.error().code == wintun::error_no_more_items) break;
            co_return;
          }
          tx->fetch_add(*read, std::memory_order_relaxed);
          auto result = peer.encapsulate(std::span(adapter_buffer.data(), *read), output, now);
          if (result.kind == wireguard::Result::Kind::error) {
            ipc::write_service_log("encapsulation échouée : " + std::string(wireguard::debug_name(result.error)));
          } else if (result.kind == wireguard::Result::Kind::to_network) {
            if (auto ec = co_await send(result.data)) ipc::write_service_log("échec envoi udp : " + os_text(ec));
          }
          break;
        }
        case Ready::socket: {
          asio::error_code ec;
          const std::size_t n = socket.receive(asio::buffer(datagram_buffer), 0, ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) break;
          if (ec) co_return;
          if (n >= 1) reached->fetch_add(1, std::memory_order_relaxed);
          std::optional<wireguard::Endpoint> source = server;
          std::span<const std::uint8_t> input(datagram_buffer.data(), n);
          for (;;) {
            auto result = peer.decapsulate(source, input, output, std::chrono::steady_clock::now());
            source.reset();
            input = {};
            using Kind = wireguard::Result::Kind;
            if (result.kind == Kind::done) break;
            if (result.kind == Kind::error) {
              ipc::write_service_log("erreur tunnel : " + std::string(wireguard::debug_name(result.error)));
              break;
            }
            if (result.kind == Kind::to_network) {
              if (auto sent = co_await send(result.data))
                ipc::write_service_log("échec envoi net->send : " + os_text(sent));
            } else {
              // A packet the system refuses is dropped; it still counts as received.
              (void)session->send(result.data);
              rx->fetch_add(result.data.size(), std::memory_order_relaxed);
            }
          }
          break;
        }
        case Ready::timer: {
          next_tick += std::chrono::seconds(1);
          auto result = peer.update_timers(output, now);
          if (result.kind == wireguard::Result::Kind::to_network) {
            if (auto ec = co_await send(result.data))
              ipc::write_service_log("échec envoi udp (timer) : " + os_text(ec));
          }
          break;
        }
      }
    }
  } catch (...) {
    // Aborted while waiting or sending: the loop just ends.
  }
}

}  // namespace

LoopTask spawn_loop(asio::io_context& context, TunnelConfig config, std::shared_ptr<wintun::Session> session,
                    Counter rx, Counter tx, Counter reached, asio::ip::udp::socket socket) {
  LoopTask task;
  task.control_ = std::make_shared<LoopTask::Control>(asio::make_strand(context));
  asio::co_spawn(task.control_->strand,
                 run_loop(task.control_, std::move(config), std::move(session), std::move(rx), std::move(tx),
                          std::move(reached), std::move(socket)),
                 [](std::exception_ptr) {});
  return task;
}

}  // namespace tarnwick::tunnel

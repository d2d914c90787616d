#include "src/tunnel/packet_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdlib>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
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
  asio::posix::stream_descriptor* waits = nullptr;
  asio::posix::stream_descriptor* writable = nullptr;
};

void LoopTask::abort() {
  if (!control_) return;
  control_->aborted.store(true);
  asio::post(control_->strand, [control = control_] {
    asio::error_code ignored;
    if (control->waits) control->waits->cancel(ignored);
    if (control->writable) control->writable->cancel(ignored);
  });
}

namespace {

constexpr std::size_t kBufferSize = 65536;
// Datagrams taken from the socket per system call; each still gets a turn of its own.
constexpr std::size_t kDatagramBatch = 32;

std::string os_text(const asio::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

wireguard::Endpoint to_wireguard(const Endpoint& endpoint) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&endpoint.address))
    return wireguard::Endpoint::v4(v4->octets, endpoint.port);
  return wireguard::Endpoint::v6(std::get<Ipv6Address>(endpoint.address).octets, endpoint.port);
}

// Descriptors waited on together as one epoll set. The set joins the runtime's reactor only while
// the loop sleeps on it: registered for good, every packet that arrives while the loop is busy
// would wake a worker thread of the runtime for nothing.
class WaitSet {
 public:
  explicit WaitSet(const Strand& strand) : fd_(::epoll_create1(EPOLL_CLOEXEC)), descriptor_(strand) {}
  ~WaitSet() {
    if (descriptor_.is_open()) descriptor_.release();
    if (fd_ >= 0) ::close(fd_);
  }
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  bool add(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    return fd_ >= 0 && fd >= 0 && ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
  }
  // What the loop's abort cancels.
  asio::posix::stream_descriptor& descriptor() { return descriptor_; }

  // Completes once a member is ready; throws when cancelled.
  awaitable<void> wait() {
    asio::error_code ec;
    descriptor_.assign(fd_, ec);
    if (ec) throw asio::system_error(ec);
    co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
    descriptor_.release();
  }

 private:
  int fd_;
  asio::posix::stream_descriptor descriptor_;
};

// A timer descriptor that becomes readable at the loop's next tick.
class TickTimer {
 public:
  TickTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
  ~TickTimer() {
    if (fd_ >= 0) ::close(fd_);
  }
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;
  int fd() const { return fd_; }

  void arm(std::chrono::steady_clock::time_point tick) {
    // The steady clock is CLOCK_MONOTONIC; re-arming also clears an expiry nobody read.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(tick.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(since_epoch / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(since_epoch % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

 private:
  int fd_;
};

// The loop's own copy of the socket's descriptor, taken out of the runtime, closed when it ends.
struct OwnedSocket {
  int fd;
  explicit OwnedSocket(asio::ip::udp::socket& socket) {
    asio::error_code ec;
    fd = socket.release(ec);
    if (ec) fd = -1;
  }
  ~OwnedSocket() {
    if (fd >= 0) ::close(fd);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
};

// Clears the control's pointers when the loop's frame goes, however it ends.
struct Registration {
  LoopTask::Control& control;
  ~Registration() {
    control.waits = nullptr;
    control.writable = nullptr;
  }
};

enum class Ready { adapter, socket, timer };

// Room for kDatagramBatch datagrams of the largest size, read by one recvmmsg. The datagram
// buffer is its first slot; the other slots' pages are only backed once a datagram lands there.
class DatagramBatch {
 public:
  explicit DatagramBatch(std::vector<std::uint8_t>& first)
      : rest_(static_cast<std::uint8_t*>(std::calloc(kDatagramBatch - 1, kBufferSize))) {
    if (!rest_) return;
    for (std::size_t i = 0; i < kDatagramBatch; ++i) {
      std::uint8_t* slot = i == 0 ? first.data() : rest_.get() + (i - 1) * kBufferSize;
      iov_[i] = iovec{slot, kBufferSize};
      headers_[i].msg_hdr = msghdr{};
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  bool allocated() const { return rest_ != nullptr; }
  bool pending() const { return next_ < count_; }

  // Reads what the socket holds, up to the batch's size: the number read, or -1 with errno.
  int fill(int fd) {
    next_ = count_ = 0;
    const int got = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(kDatagramBatch), MSG_DONTWAIT, nullptr);
    if (got > 0) count_ = static_cast<std::size_t>(got);
    return got;
  }
  std::span<const std::uint8_t> take() {
    const std::size_t i = next_++;
    return {static_cast<const std::uint8_t*>(iov_[i].iov_base), headers_[i].msg_len};
  }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> rest_;
  std::array<iovec, kDatagramBatch> iov_{};
  std::array<mmsghdr, kDatagramBatch> headers_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};


// GCC 12 takes the coroutine frame's own allocation and release, seen through asio's frame
// allocator, for a mismatched pair; nothing here allocates with one and frees with the other.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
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

  const int adapter_fd = session->read_wait_fd();
  OwnedSocket udp(socket);
  TickTimer tick_timer;
  WaitSet waits(control->strand);
  WaitSet writable(control->strand);
  const bool waitable = waits.add(adapter_fd, EPOLLIN) && waits.add(udp.fd, EPOLLIN) &&
                        waits.add(tick_timer.fd(), EPOLLIN) && writable.add(udp.fd, EPOLLOUT);
  Registration registration{*control};
  control->waits = &waits.descriptor();
  control->writable = &writable.descriptor();

  std::vector<std::uint8_t> adapter_buffer(kBufferSize, 0);
  std::vector<std::uint8_t> datagram_buffer(kBufferSize, 0);
  std::vector<std::uint8_t> output(kBufferSize, 0);
  DatagramBatch batch(datagram_buffer);
  if (!waitable || !batch.allocated()) co_return;
  const wireguard::Endpoint server = to_wireguard(config.endpoint);
  std::minstd_rand choose(std::random_device{}());
  auto next_tick = std::chrono::steady_clock::now();  // the first tick comes at once
  bool adapter_maybe = true;
  bool socket_maybe = true;

  // Sends at once when the socket can take the datagram, else waits until it can.
  auto send = [&](std::span<const std::uint8_t> datagram) -> awaitable<asio::error_code> {
    for (;;) {
      if (::send(udp.fd, datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0) co_return asio::error_code{};
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) co_return asio::error_code(error, asio::system_category());
      co_await writable.wait();
    }
  };

  try {
    for (;;) {
      if (control->aborted.load()) co_return;

      // Whatever may be ready now, looked at from a random start so that none of the three starves
      // the others. A source counts as possibly ready until a read of it finds nothing, which
      // spares a readiness check per turn; only when none is, the loop looks once more and then
      // sleeps on all three at once.
      const bool timer_due = std::chrono::steady_clock::now() >= next_tick;
      if (!adapter_maybe && !socket_maybe && !batch.pending() && !timer_due) {
        std::array<pollfd, 2> fds{pollfd{adapter_fd, POLLIN, 0},
                                  pollfd{udp.fd, POLLIN, 0}};
        ::poll(fds.data(), fds.size(), 0);
        adapter_maybe = fds[0].revents != 0;
        socket_maybe = fds[1].revents != 0;
        if (!adapter_maybe && !socket_maybe) {
          tick_timer.arm(next_tick);
          co_await waits.wait();
          adapter_maybe = socket_maybe = true;
        }
        continue;
      }
      const std::array<bool, 3> ready{adapter_maybe, socket_maybe || batch.pending(), timer_due};
      std::optional<Ready> which;
      const auto start = static_cast<std::size_t>(choose() % 3);
      for (std::size_t i = 0; i < 3 && !which; ++i) {
        const std::size_t k = (start + i) % 3;
        if (ready[k]) which = static_cast<Ready>(k);
      }

      const auto now = std::chrono::steady_clock::now();
      switch (*which) {
        case Ready::adapter: {
          auto read = session->receive_into(adapter_buffer);
          if (!read) {
            if (read.error().code == wintun::error_no_more_items) {
              adapter_maybe = false;
              break;
            }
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
          if (!batch.pending()) {
            const int got = batch.fill(udp.fd);
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
            if (got <= 0) {
              socket_maybe = false;
              break;
            }
          }
          std::span<const std::uint8_t> input = batch.take();
          if (!input.empty()) reached->fetch_add(1, std::memory_order_relaxed);
          std::optional<wireguard::Endpoint> source = server;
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

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tarnwick::tunnel

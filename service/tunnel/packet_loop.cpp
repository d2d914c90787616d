#include "service/tunnel/packet_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/wireguard/peer.hpp"
#include "platform/process/process.hpp"
#include "service/tunnel/adapter_gather.hpp"
#include "service/tunnel/allowed_sources.hpp"
#include "service/tunnel/datagram_io.hpp"
#include "service/tunnel/loop_waits.hpp"
#include "service/tunnel/repeated_line.hpp"
#include "service/tunnel/server_path.hpp"
#include "service/tunnel/source_changes.hpp"

namespace tarnwick::tunnel {

using asio::awaitable;

// Shared by the loop and its handle. The pointers name the loop's waitable objects while it exists.
// The loop's constructor sets them on the thread that starts the tunnel (a request's), before the
// loop's thread exists: starting that thread (Runtime::run_alone) orders the writes before all it
// runs. They are read only by the abort posted to the loop's context, so on the loop's thread, and
// cleared by the loop's destructor: on the loop's thread when the loop ends; otherwise (a loop that
// never ran, or one left suspended when its context stopped) wherever the loop is destroyed, when
// no handler of its context runs any more. The handle does not keep the loop's context: it goes
// with the loop's thread, and an abort after that has nothing to stop.
struct LoopTask::Control {
  explicit Control(const std::shared_ptr<asio::io_context>& c) : context(c), executor(c->get_executor()) {}
  std::weak_ptr<asio::io_context> context;
  LoopExecutor executor;
  std::atomic<bool> aborted{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> cut_off{false};       // every datagram refused for longer than the give-up time
  std::atomic<std::thread::id> thread{};  // the loop's, once it has begun
  asio::posix::stream_descriptor* waits = nullptr;
  asio::posix::stream_descriptor* writable = nullptr;

  // Set once the loop is gone with all it held, whether it ran to its end or its context was
  // destroyed with it suspended.
  void mark_released() {
    {
      const std::lock_guard lock(release_lock);
      released = true;
    }
    release_seen.notify_all();
  }
  void wait_released() {
    std::unique_lock lock(release_lock);
    release_seen.wait(lock, [this] { return released; });
  }
  std::mutex release_lock;
  std::condition_variable release_seen;
  bool released = false;
};

void LoopTask::abort() {
  if (!control_) return;
  control_->aborted.store(true);
  const auto context = control_->context.lock();
  if (!context) return;
  asio::post(*context, [control = control_] {
    asio::error_code ignored;
    if (control->waits) control->waits->cancel(ignored);
    if (control->writable) control->writable->cancel(ignored);
  });
}

void LoopTask::stop() {
  if (!control_) return;
  abort();
  if (control_->thread.load() == std::this_thread::get_id()) return;
  control_->wait_released();
}

bool LoopTask::ended() const { return control_ && control_->ended.load(std::memory_order_acquire); }

bool LoopTask::cut_off() const { return control_ && control_->cut_off.load(std::memory_order_relaxed); }

namespace {

// Packets taken from the adapter in one turn; their datagrams leave together.
// Packets opened from the server's datagrams that wait to enter the adapter together.
constexpr std::size_t kMostOpened = 256;

wireguard::Endpoint to_wireguard(const Endpoint& endpoint) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&endpoint.address))
    return wireguard::Endpoint::v4(v4->octets, endpoint.port);
  return wireguard::Endpoint::v6(std::get<Ipv6Address>(endpoint.address).octets, endpoint.port);
}

// What a failure's line says, built only when it is written.
auto named(wireguard::Error error) {
  return [error] { return std::string(wireguard::debug_name(error)); };
}

// What a connected socket's read reports when the system has learnt, mostly from an ICMP
// message, that an earlier datagram did not get through: the server's port closed for a moment,
// a host or network unreachable on the way, a firewall rejecting. The error is consumed with the
// read, and the protocol's timers bring the session back once the server answers again. A path
// narrower than a datagram (EMSGSIZE) is not among them: see on_datagrams.
bool about_an_earlier_datagram(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EACCES:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case EOPNOTSUPP: return true;
    default: return false;
  }
}

// What a handler leaves the loop to do next.
enum class Next { go_on, end };

// One tunnel's loop: a handler per source (adapter packets, server datagrams, the tick) and the
// turn that picks among the sources ready.
class PacketLoop {
 public:
  PacketLoop(std::shared_ptr<LoopTask::Control> control, const service_log::Log& log,
             const TunnelConfig& config, std::unique_ptr<wireguard::Peer> peer,
             std::shared_ptr<wintun::Session> session, LoopCounters counters, UdpSocket socket,
             std::optional<SourceChanges> source_changes)
      : control_(std::move(control)),
        log_(log),
        peer_(std::move(peer)),
        server_(to_wireguard(config.endpoint)),
        endpoint_(config.endpoint),
        allowed_(config.allowed_ips),
        session_(std::move(session)),
        counters_(std::move(counters)),
        socket_(std::move(socket)),
        source_changes_(std::move(source_changes)),
        path_(config.address, log),
        waits_(control_->executor, WaitSet::Joined::for_good),
        writable_(control_->executor, WaitSet::Joined::while_waiting),
        output_(kDatagramRoom, 0),
        opened_(),
        choose_(std::random_device{}()) {
    control_->waits = &waits_.descriptor();
    control_->writable = &writable_.descriptor();
    opened_.reserve(kMostOpened);
  }
  // However the loop ends, the failures counted since their last line are written.
  ~PacketLoop() {
    write_opened();  // packets still waiting for others
    const auto now = std::chrono::steady_clock::now();
    for (RepeatedLine* line : repeated_lines()) line->finish(now);
    path_.finish(now);
    control_->waits = nullptr;
    control_->writable = nullptr;
  }
  PacketLoop(const PacketLoop&) = delete;
  PacketLoop& operator=(const PacketLoop&) = delete;

  // False when a descriptor cannot be watched or a buffer is missing: the loop cannot run.
  bool ready() {
    DatagramReader::take_merged(socket_.fd());  // without it, the datagrams come one by one
    return waits_.add(session_->read_wait_fd(), EPOLLIN) && waits_.add(socket_.fd(), EPOLLIN) &&
           waits_.add(tick_timer_.fd(), EPOLLIN) && writable_.add(socket_.fd(), EPOLLOUT) &&
           reader_.allocated() && sender_.allocated();
  }

  // Turns until the loop cannot go on, then says why; nothing when aborted, or throws when
  // aborted during a wait.
  awaitable<std::optional<std::string>> run() {
    for (;;) {
      if (control_->aborted.load()) co_return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      const auto hold_until = gather_.deadline();
      const bool timer_due = now >= next_tick_ || (hold_until && now >= *hold_until);
      if (!adapter_maybe_ && !socket_maybe_ && !reader_.pending() && !timer_due) {
        co_await sleep();
        continue;
      }
      Next next = Next::go_on;
      switch (pick({adapter_maybe_, socket_maybe_ || reader_.pending(), timer_due})) {
        case Source::adapter: next = co_await on_adapter_packets(); break;
        case Source::socket: next = co_await on_datagrams(); break;
        case Source::timer: co_await on_timer(); break;
      }
      if (next == Next::end) co_return end_cause_;
    }
  }

 private:
  enum class Source { adapter, socket, timer };

  // Among the ready sources, the first from a random start, so that none starves the others.
  Source pick(const std::array<bool, 3>& ready) {
    const auto start = static_cast<std::size_t>(choose_() % 3);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t k = (start + i) % 3;
      if (ready[k]) return static_cast<Source>(k);
    }
    return Source::timer;
  }

  // A source counts as possibly ready until a read of it finds nothing, which spares a readiness
  // check per turn; when none is, look once more, then sleep on all three at once.
  awaitable<void> sleep() {
    std::array<pollfd, 2> fds{pollfd{session_->read_wait_fd(), POLLIN, 0}, pollfd{socket_.fd(), POLLIN, 0}};
    ::poll(fds.data(), fds.size(), 0);
    adapter_maybe_ = fds[0].revents != 0;
    socket_maybe_ = fds[1].revents != 0;
    if (adapter_maybe_ || socket_maybe_) co_return;
    // The tick, or the end of the opened packets' wait when that comes first.
    const auto hold_until = gather_.deadline();
    tick_timer_.arm(hold_until ? std::min(next_tick_, *hold_until) : next_tick_);
    co_await waits_.wait();
    adapter_maybe_ = socket_maybe_ = true;
  }

  // Packets from the adapter: each is counted, sealed, and its datagram sent with the others.
  awaitable<Next> on_adapter_packets() {
    Next next = Next::go_on;
    const auto now = std::chrono::steady_clock::now();
    while (!sender_.full()) {
      // Sealed from its place in the adapter's ring, which gets it back once sealed.
      auto read = session_->receive();
      if (!read) {
        if (read.error().code == platform::win32::kErrorNoMoreItems) {
          adapter_maybe_ = false;
        } else {
          end_cause_ = "adaptateur : " + read.error().text;  // the adapter is gone
          next = Next::end;
        }
        break;
      }
      const auto packet = read->bytes();
      counters_.tx->fetch_add(packet.size(), std::memory_order_relaxed);
      const auto room = sender_.room();
      auto result = peer_->encapsulate(packet, room, now);
      if (result.kind == wireguard::Result::Kind::error) {
        encapsulate_failed_.note(named(result.error), now);
      } else if (result.kind == wireguard::Result::Kind::to_network) {
        if (result.data.data() != room.data())
          std::memmove(room.data(), result.data.data(), result.data.size());
        sender_.add(result.data.size());
      }
    }
    co_await send_gathered(now);
    co_return next;
  }

  // Datagrams from the server, a batch at a time: each is counted, then opened, and everything it
  // yields is sent or written into the adapter.
  awaitable<Next> on_datagrams() {
    std::size_t read = 0;
    bool full = false;
    if (!reader_.pending()) {
      const int got = reader_.fill(socket_.fd());
      const int error = got < 0 ? errno : 0;
      if (got == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        socket_maybe_ = false;
        co_return Next::go_on;
      }
      if (got < 0 && error == EMSGSIZE) {
        // A router on the way could not forward a datagram whole. The system has learnt the
        // narrower path and fragments the later ones itself; only that datagram was lost.
        path_.narrower(error, std::chrono::steady_clock::now());
        co_return Next::go_on;
      }
      if (got < 0 && about_an_earlier_datagram(error)) {
        path_.unreachable(error);
        co_return Next::go_on;
      }
      if (got < 0) {
        end_cause_ = "socket : " + platform::os_error_text(error);
        co_return Next::end;
      }
      path_.heard();
      read = static_cast<std::size_t>(got);
      full = read == kDatagramBatch;
      // A read that found fewer than a batch emptied the socket: the next datagram wakes the loop.
      if (!full) socket_maybe_ = false;
    }
    while (reader_.pending()) {
      std::span<const std::uint8_t> input = reader_.take();
      if (!input.empty()) counters_.reached->count();
      co_await open_datagram(input);
    }
    // Packets that may wait keep to the gather's deadline, which the timer serves.
    if (gather_.after_batch(read, full, opened_.size(), mergeable_, std::chrono::steady_clock::now()))
      write_opened();
    co_return Next::go_on;
  }

  // The first call opens the datagram as the endpoint's (the connected socket receives from
  // nothing else); every later one, with nothing, fetches the next output queued behind it.
  awaitable<void> open_datagram(std::span<const std::uint8_t> input) {
    std::optional<wireguard::Endpoint> source = server_;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      auto result = peer_->decapsulate(source, input, output_, now);
      source.reset();
      input = {};
      using Kind = wireguard::Result::Kind;
      if (result.kind == Kind::done) co_return;
      if (result.kind == Kind::error) {
        decapsulate_failed_.note(named(result.error), now);
        co_return;
      }
      if (result.kind == Kind::to_network) {
        co_await send_one(result.data, now, ServerPath::Send::reply);
      } else if (!allowed_.admits(result.data)) {
        // From an address the tunnel does not route to the server: not ours to deliver, nor to count.
      } else {
        // A packet the adapter has no room for, or the system refuses, is dropped; it still
        // counts as received.
        if (auto room = session_->allocate(result.data.size())) {
          std::memcpy(room->data(), result.data.data(), result.data.size());
          opened_.push_back(room->data());
          if (carries_tcp_data(result.data)) ++mergeable_;
          if (opened_.size() == kMostOpened) write_opened();
        }
        counters_.rx->fetch_add(result.data.size(), std::memory_order_relaxed);
      }
    }
  }

  // The packets of a batch of datagrams enter the adapter together, so that the adapter can
  // merge the segments of one flow.
  void write_opened() {
    gather_.written();
    mergeable_ = 0;
    if (opened_.empty()) return;
    session_->send_allocated(opened_);
    opened_.clear();
  }

  // The timer's source: the opened packets whose wait is over, and the tick when it is due.
  awaitable<void> on_timer() {
    const auto now = std::chrono::steady_clock::now();
    if (const auto hold_until = gather_.deadline(); hold_until && now >= *hold_until) write_opened();
    if (now >= next_tick_) co_await on_tick();
  }

  std::array<RepeatedLine*, 2> repeated_lines() { return {&encapsulate_failed_, &decapsulate_failed_}; }

  // The protocol's timers; their errors are not worth a line. The tick also reports the
  // failures counted since the last report, moves the socket to the source the system now picks
  // when addresses or routes changed since the last tick, and tells whether sending has failed
  // for too long.
  awaitable<void> on_tick() {
    const auto now = std::chrono::steady_clock::now();
    next_tick_ += std::chrono::seconds(1);  // ticks missed while busy come back to back
    for (RepeatedLine* line : repeated_lines()) line->flush(now);
    path_.tick(now);
    if (source_changes_ && source_changes_->drain()) follow_source();
    report_outage();
    auto result = peer_->update_timers(output_, now);
    if (result.kind != wireguard::Result::Kind::to_network) co_return;
    co_await send_one(result.data, now, ServerPath::Send::timer);
  }

  // A socket connected afresh to the server takes the source and the uplink that the system
  // picks for it now; it replaces the loop's when the path says so (a new uplink, a new lease, a
  // better default route, a link gone down), and the server learns the new endpoint from the next
  // authenticated datagram. A full tunnel's host route coming back is a change that brings the
  // next try.
  void follow_source() {
    auto fresh = UdpSocket::open(endpoint_);
    if (!fresh) return;  // no route to the server at the moment
    const auto source = fresh->source();
    if (!path_.takes_over({socket_.source(), socket_.interface()}, {source, fresh->interface()})) return;
    if (!waits_.add(fresh->fd(), EPOLLIN) || !writable_.add(fresh->fd(), EPOLLOUT)) return;
    DatagramReader::take_merged(fresh->fd());
    // Closing the old socket takes it out of both wait sets.
    socket_ = std::move(*fresh);
    socket_maybe_ = true;
    path_.moved(*source);
  }

  // Publishes whether the tunnel is cut off when that changed.
  void report_outage() {
    if (const auto cut_off = path_.cut_off_change())
      control_->cut_off.store(*cut_off, std::memory_order_relaxed);
  }

  // Sends the gathered datagrams, waiting while the socket is full; each failed one is noted.
  awaitable<void> send_gathered(std::chrono::steady_clock::time_point now) {
    while (!sender_.empty()) {
      const auto outcome = sender_.send(socket_.fd());
      if (outcome.sent > 0) path_.sent();
      for (std::size_t i = 0; i < outcome.dropped; ++i)
        path_.refused(ServerPath::Send::gathered, outcome.error, now);
      if (outcome.would_block) co_await writable_.wait();
    }
  }

  // Sends one datagram of `send`, waiting while the socket is full; a failure goes to the path.
  awaitable<void> send_one(std::span<const std::uint8_t> datagram, std::chrono::steady_clock::time_point now,
                           ServerPath::Send send) {
    for (;;) {
      if (::send(socket_.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0) {
        path_.sent();
        co_return;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) {
        path_.refused(send, error, now);
        co_return;
      }
      co_await writable_.wait();
    }
  }

  std::shared_ptr<LoopTask::Control> control_;
  const service_log::Log& log_;
  std::unique_ptr<wireguard::Peer> peer_;
  const wireguard::Endpoint server_;
  const Endpoint endpoint_;
  const AllowedSources allowed_;
  std::shared_ptr<wintun::Session> session_;
  LoopCounters counters_;
  UdpSocket socket_;
  std::optional<SourceChanges> source_changes_;  // none when the system would not tell
  ServerPath path_;
  TickTimer tick_timer_;
  WaitSet waits_;
  WaitSet writable_;
  DatagramReader reader_;
  DatagramSender sender_;
  std::vector<std::uint8_t> output_;
  std::vector<const std::uint8_t*> opened_;  // packets in the adapter's send ring, not yet sent
  AdapterGather gather_;
  std::size_t mergeable_ = 0;  // of opened_, the TCP segments that carry data
  std::minstd_rand choose_;
  std::chrono::steady_clock::time_point next_tick_ =
      std::chrono::steady_clock::now();  // the first comes at once
  bool adapter_maybe_ = true;
  bool socket_maybe_ = true;
  std::string end_cause_;
  RepeatedLine encapsulate_failed_{"encapsulation échouée : ", log_};
  RepeatedLine decapsulate_failed_{"erreur tunnel : ", log_};
};

// Owns the loop as its coroutine's argument, so that however the coroutine goes (to its end,
// destroyed suspended with its context, or never started because the context was stopped first)
// the loop is released first, then the tunnel stops being reported as connected, and a stop
// waiting for the loop is let go last.
struct LoopEnd {
  std::shared_ptr<LoopTask::Control> control;
  std::unique_ptr<PacketLoop> loop;
  LoopEnd(std::shared_ptr<LoopTask::Control> c, std::unique_ptr<PacketLoop> l)
      : control(std::move(c)), loop(std::move(l)) {}
  LoopEnd(const LoopEnd&) = delete;
  LoopEnd& operator=(const LoopEnd&) = delete;
  ~LoopEnd() {
    loop.reset();
    control->ended.store(true, std::memory_order_release);
    control->mark_released();
  }
};

void log_end(const service_log::Log& log, const std::string& cause) {
  log.write("boucle de paquets arrêtée : " + cause);
}

constexpr const char* kLoopUnavailable = "boucle de paquets : descripteurs ou mémoire indisponibles";

// Whether `error` is the cancelled wait of a loop being aborted: the one end that says nothing.
bool is_abort(const LoopTask::Control& control, const asio::system_error& error) {
  return control.aborted.load() && error.code() == asio::error::operation_aborted;
}

// The protocol state for the configuration's one peer; the error names what it refused.
std::expected<std::unique_ptr<wireguard::Peer>, std::string> peer_for(const TunnelConfig& config) {
  wireguard::PeerConfig peer_config;
  peer_config.private_key = config.private_key;
  peer_config.peer_public_key = config.public_key;
  peer_config.persistent_keepalive = config.persistent_keepalive;
  peer_config.mtu = config.mtu;
  peer_config.local_index = 0;
  auto peer = wireguard::Peer::create(std::move(peer_config));
  if (!peer) return std::unexpected("état WireGuard : " + peer.error());
  return peer;
}

// GCC 12 takes the coroutine frame's own allocation and release, seen through asio's frame
// allocator, for a mismatched pair; nothing here allocates with one and frees with the other.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<void> run_loop(std::unique_ptr<LoopEnd> end, const service_log::Log& log) {
  const LoopTask::Control& control = *end->control;
  end->control->thread.store(std::this_thread::get_id());
  std::optional<std::string> cause;
  try {
    cause = co_await end->loop->run();
  } catch (const asio::system_error& e) {
    if (!is_abort(control, e)) cause = e.what();
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "erreur inconnue";
  }
  if (cause) log_end(log, *cause);
}

}  // namespace

std::expected<LoopTask, std::string> spawn_loop(Runtime& runtime, const service_log::Log& log,
                                                const TunnelConfig& config,
                                                std::shared_ptr<wintun::Session> session,
                                                LoopCounters counters, UdpSocket socket) {
  try {
    auto peer = peer_for(config);
    if (!peer) return std::unexpected(std::move(peer.error()));
    const auto context = Runtime::single_threaded_context();
    LoopTask task;
    task.control_ = std::make_shared<LoopTask::Control>(context);
    // Without the notices the tunnel still runs, but stays on the source it has now.
    auto source_changes = SourceChanges::open();
    if (!source_changes) log.write("surveillance des adresses impossible : " + source_changes.error());
    auto loop = std::make_unique<PacketLoop>(
        task.control_, log, config, std::move(*peer), std::move(session), std::move(counters),
        std::move(socket),
        source_changes ? std::optional<SourceChanges>(std::move(*source_changes)) : std::nullopt);
    if (!loop->ready()) return std::unexpected(std::string(kLoopUnavailable));
    asio::co_spawn(*context, run_loop(std::make_unique<LoopEnd>(task.control_, std::move(loop)), log),
                   [](std::exception_ptr) {});
    // The loop keeps to one thread of its own: it neither hops between the runtime's workers nor
    // wakes one for each of its packets.
    if (!runtime.run_alone(context)) return std::unexpected(std::string(kLoopUnavailable));
    return task;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kLoopUnavailable));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tarnwick::tunnel

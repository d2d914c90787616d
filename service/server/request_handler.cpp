#include "service/server/request_handler.hpp"

#include <utility>
#include <variant>

#include "protocol/failure_codes.hpp"
#include "service/log/exception_cause.hpp"
#include "service/server/request_token.hpp"

namespace tarnwick::service {
namespace {

struct Dispatch {
  request_protocol::Response response;
  bool timed = false;  // the lock was obtained, so the timing line is due
};

const std::string kAuthFailed(failure::kAuthFailed);

// The tunnel lock for a request of `user`: "SERVICE_BUSY" once the deadline has passed, and
// "AUTH_FAILED" when the tunnel in the slot is another user's, which this request must not touch.
std::expected<TunnelSlot::Guard, std::string> lock_for(TunnelKeeper& tunnel,
                                                       std::chrono::milliseconds deadline, uid_t user) {
  auto guard = tunnel.lock_tunnel_timeout(deadline);
  if (guard && guard->held_by_other_than(user)) return std::unexpected(kAuthFailed);
  return guard;
}

// One answer per request, each under the tunnel lock with its own deadline.
struct CarryOut {
  TunnelKeeper& tunnel;
  uid_t user;

  Dispatch operator()(const request_protocol::ConnectRequest& connect) const {
    auto guard = lock_for(tunnel, kConnectLockDeadline, user);
    if (!guard) return {request_protocol::Response::failure(guard.error()), false};
    auto& engine = tunnel.engine();
    if (auto old = guard->take()) engine.stop(std::move(*old));
    engine.cleanup_orphans();
    auto started = engine.start(tunnel.runtime(), connect.config, connect.killswitch);
    if (!started) return {request_protocol::Response::failure(std::move(started.error())), true};
    guard->put(std::move(*started), user);
    return {request_protocol::Response::success(), true};
  }

  Dispatch operator()(const request_protocol::DisconnectRequest&) const {
    auto guard = lock_for(tunnel, kDisconnectLockDeadline, user);
    if (!guard) return {request_protocol::Response::failure(guard.error()), false};
    if (auto old = guard->take()) tunnel.engine().stop(std::move(*old));
    return {request_protocol::Response::success(), true};
  }

  Dispatch operator()(const request_protocol::StatusRequest&) const {
    auto guard = lock_for(tunnel, kStatusLockDeadline, user);
    if (!guard) return {request_protocol::Response::failure(guard.error()), false};
    const auto& standing = guard->tunnel();
    if (!standing) return {request_protocol::Response::status(false, 0, 0), true};
    // A loop that ended on its own, or that cannot send at all, carries nothing, though its tunnel
    // stands until stopped.
    return {request_protocol::Response::status(!standing->task.ended() && !standing->task.cut_off(),
                                               standing->counters.rx->load(std::memory_order_relaxed),
                                               standing->counters.tx->load(std::memory_order_relaxed)),
            true};
  }
};

// Whether the envelope carries the token of `caller`, and no other user's tunnel stands.
bool authorised(const request_protocol::RequestEnvelope& envelope, std::optional<uid_t> caller,
                const TunnelKeeper& tunnel) {
  const auto token = caller ? find_request_token(tunnel.places(), *caller) : std::nullopt;
  return token && tokens_equal(envelope.auth, *token) && !tunnel.held_by_other_than(*caller);
}

// The reply line to an authorised request of `user`: counted as activity, its time logged once
// the lock was had. A failure that unwinds through it is logged and answered as internal.
std::string reply_to(const request_protocol::Request& request, uid_t user, TunnelKeeper& tunnel) {
  Clock& clock = tunnel.clock();
  try {
    const auto started = clock.monotonic_now();
    tunnel.note_activity();
    auto outcome = std::visit(CarryOut{tunnel, user}, request);
    if (outcome.timed) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started).count();
      tunnel.log().write("requête " + std::string(request_protocol::request_name(request)) + " traitée en " +
                         std::to_string(elapsed) + " ms");
    }
    return request_protocol::write_response_line(outcome.response);
  } catch (...) {
    tunnel.log().write("panic dans serve_request");
    service_log::write_exception_cause(tunnel.log(), "cause de la panique : ");
    return request_protocol::write_response_line(
        request_protocol::Response::failure("erreur interne du service"));
  }
}

}  // namespace

std::string answer(std::string line, std::optional<uid_t> caller, TunnelKeeper& tunnel) {
  try {
    auto envelope = line.size() <= request_protocol::kMaxRequestLine
                        ? request_protocol::parse_envelope(line)
                        : std::unexpected(std::string("request line too long"));
    line = std::string();  // the configuration text is not needed twice
    if (!envelope)
      return request_protocol::write_response_line(request_protocol::Response::failure("requête invalide"));
    return handle(std::move(*envelope), caller, tunnel);
  } catch (...) {
    // Out of memory before any tunnel work: the client sees the connection close.
    return {};
  }
}

std::string handle(request_protocol::RequestEnvelope envelope, std::optional<uid_t> caller,
                   TunnelKeeper& tunnel) {
  try {
    // While a tunnel stands, another user's request is refused as if its token were wrong: it
    // neither waits for the lock, nor keeps the tunnel from its idle cut, nor sees its counters.
    if (!authorised(envelope, caller, tunnel))
      return request_protocol::write_response_line(request_protocol::Response::failure(kAuthFailed));
    return reply_to(envelope.request, *caller, tunnel);
  } catch (...) {
    return {};
  }
}

}  // namespace tarnwick::service

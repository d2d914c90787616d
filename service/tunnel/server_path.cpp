/*
 * Turns the packet loop's send and read outcomes into decisions and log lines: refusals feed the
 * send outage and the line for their kind of send, unreachability is logged once until the server
 * is heard or the socket moves, and cut_off_change reports each flip of the outage's give-up
 * state.
 */
#include "service/tunnel/server_path.hpp"

#include <cerrno>
#include <string>

#include "platform/process/process.hpp"

namespace tarnwick::tunnel {

namespace {

auto described(int error) {
  return [error] { return platform::os_error_text(error); };
}

}  // namespace

RepeatedLine& ServerPath::line_of(Send send) {
  switch (send) {
    case Send::reply: return reply_send_failed_;
    case Send::timer: return timer_send_failed_;
    // Gathered sends, and any value outside the enum, share the plain send line.
    case Send::gathered: break;
  }
  return send_failed_;
}

void ServerPath::refused(Send send, int error, Clock::time_point now) {
  // A datagram too large for the path says nothing of reach, so EMSGSIZE is logged but never
  // lengthens the outage.
  if (error != EMSGSIZE) outage_.failed(now);
  line_of(send).note(described(error), now);
}

void ServerPath::unreachable(int error) {
  if (unreachable_) return;
  unreachable_ = true;
  log_.write("serveur injoignable : " + platform::os_error_text(error));
}

void ServerPath::narrower(int error, Clock::time_point now) { narrower_.note(described(error), now); }

bool ServerPath::takes_over(const Way& current, const Way& fresh) const {
  // A way with no fixed source, or leading into the tunnel, never replaces the current socket.
  if (!fresh.source || *fresh.source == adapter_address_) return false;
  return fresh.source != current.source || fresh.interface != current.interface;
}

void ServerPath::moved(Ipv4Address source) {
  unreachable_ = false;
  outage_.sent();
  log_.write("socket UDP : nouvelle adresse source " + to_string(source));
}

void ServerPath::tick(Clock::time_point now) {
  for (RepeatedLine* line : lines()) line->flush(now);
}

std::optional<bool> ServerPath::cut_off_change() {
  const bool cut_off = outage_.given_up();
  // Only flips are reported: given_up turning true while cut_off_ is false logs once and yields
  // true; later calls yield nothing until it turns false.
  if (cut_off == cut_off_) return std::nullopt;
  cut_off_ = cut_off;
  log_.write(cut_off ? "aucun datagramme n'a pu partir vers le serveur depuis " +
                           std::to_string(SendOutage::kGiveUp.count()) + " s : tunnel hors service"
                     : std::string("les datagrammes partent de nouveau vers le serveur"));
  return cut_off;
}

void ServerPath::finish(Clock::time_point now) {
  for (RepeatedLine* line : lines()) line->finish(now);
}

}  // namespace tarnwick::tunnel

#pragma once
// The packet loop's way to the server, without its sockets: what the system's answers to sends
// and reads say of the server's reach, when a socket to the server should take another way out,
// when the tunnel counts as cut off, and the lines each of these is worth. The loop feeds it
// events with their time and carries out its decisions; nothing here reads a clock or a socket.
#include <array>
#include <chrono>
#include <optional>

#include "service/tunnel/config.hpp"
#include "service/tunnel/repeated_line.hpp"
#include "service/tunnel/send_outage.hpp"

namespace tarnwick::tunnel {

class ServerPath {
 public:
  using Clock = std::chrono::steady_clock;
  // Which of the loop's sends the system refused, for the line it is logged under.
  enum class Send { gathered, reply, timer };
  // How a socket to the server leaves: the source the system fixed, the interface it is held to.
  struct Way {
    std::optional<Ipv4Address> source;
    unsigned interface = 0;
  };

  // `adapter_address` is the tunnel's own, which is never a way out to the server. The lines go
  // to `log`, which outlives the path.
  ServerPath(Ipv4Address adapter_address, const service_log::Log& log)
      : adapter_address_(adapter_address), log_(log) {}

  // A datagram the system took.
  void sent() { outage_.sent(); }
  // A datagram of `send` the system refused at `now` with `error`. One refused only for being too
  // large for the path does not make the server unreachable.
  void refused(Send send, int error, Clock::time_point now);
  // A read that reports an earlier datagram lost on the way (`error`): one line when the
  // server's unreachability starts showing, none for the rest of it.
  void unreachable(int error);
  // A read that reports a datagram too large for the path: the system fragments the later ones.
  void narrower(int error, Clock::time_point now);
  // A datagram from the server: it is heard again.
  void heard() { unreachable_ = false; }

  // Whether a socket leaving by `fresh` should replace the loop's, leaving by `current`: another
  // source or interface, and never the adapter's own address (while a full tunnel's host route
  // is being moved, the route to the server leads into the tunnel).
  bool takes_over(const Way& current, const Way& fresh) const;
  // The loop's socket now leaves from `source`: refusals and unreachability on the old way say
  // nothing of the new one.
  void moved(Ipv4Address source);

  // Once a second: logs the repeats counted since the last report.
  void tick(Clock::time_point now);
  // Whether the tunnel is cut off (every datagram refused for longer than the give-up time), when
  // that changed since the last call, with its line.
  std::optional<bool> cut_off_change();
  // The loop ends: the repeats counted since their last line are written.
  void finish(Clock::time_point now);

 private:
  std::array<RepeatedLine*, 4> lines() {
    return {&send_failed_, &reply_send_failed_, &timer_send_failed_, &narrower_};
  }
  RepeatedLine& line_of(Send send);

  const Ipv4Address adapter_address_;
  const service_log::Log& log_;
  SendOutage outage_;
  bool cut_off_ = false;      // as last reported
  bool unreachable_ = false;  // reads report the server unreachable, and it has not been heard since
  RepeatedLine send_failed_{"échec envoi udp : ", log_};
  RepeatedLine reply_send_failed_{"échec envoi net->send : ", log_};
  RepeatedLine timer_send_failed_{"échec envoi udp (timer) : ", log_};
  RepeatedLine narrower_{"datagramme trop grand pour le chemin vers le serveur : ", log_};
};

}  // namespace tarnwick::tunnel

// The protocol core for one remote peer: handshakes in both roles, transport data, cookies and
// timers. It does no I/O and reads no clock of its own. Every call takes the current monotonic
// time and writes at most one datagram or IP packet into the caller's output buffer; a 64 KiB
// buffer, reused for every call, always suffices.
//
// The caller's loop: for each packet from the tunnel device call encapsulate() and send a
// to_network result; for each datagram from the peer call decapsulate(), act on the result, and
// while the result is not done or an error call decapsulate() again with an empty datagram to
// fetch further queued output; about once a second call update_timers().
#pragma once

#include "lib/wireguard/cookie.hpp"
#include "lib/wireguard/crypto.hpp"
#include "lib/wireguard/endpoint.hpp"
#include "lib/wireguard/errors.hpp"
#include "lib/wireguard/handshake.hpp"
#include "lib/wireguard/rate_limiter.hpp"
#include "lib/wireguard/session.hpp"
#include "lib/wireguard/timing.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::wireguard {

// What one call produced. `data` points into the caller's output buffer.
struct Result {
  enum class Kind : std::uint8_t { done, error, to_network, to_tunnel_v4, to_tunnel_v6 };
  Kind kind = Kind::done;
  Error error{};
  std::span<std::uint8_t> data{};

  static Result done() { return {}; }
  static Result failed(Error e) { return {Kind::error, e, {}}; }
};

struct PeerConfig {
  Key private_key{};
  Key peer_public_key{};
  std::optional<Key> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds; 0 or none means off
  std::size_t mtu = 0;                                // the tunnel's; padding stops there. 0: none
  std::uint32_t local_index = 0;                      // below 2^24; tags this peer's session indices
  std::shared_ptr<RateLimiter> rate_limiter;          // none: the peer keeps one of its own
  std::function<std::chrono::system_clock::time_point()> wall_clock;  // none: the system clock
};

// What tests and diagnostics may look at.
struct PeerStatus {
  std::optional<std::uint32_t> current_session;  // our index of the session used for sending
  std::uint64_t handshakes_completed = 0;
  std::size_t queued_packets = 0;
  bool handshake_in_progress = false;
};

class Peer {
 public:
  static std::expected<std::unique_ptr<Peer>, std::string> create(PeerConfig config);

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  Result encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, TimePoint now);
  // `source` is where the datagram came from; an empty datagram (and no source) fetches the next
  // queued output.
  Result decapsulate(const std::optional<Endpoint>& source, std::span<const std::uint8_t> datagram,
                     std::span<std::uint8_t> out, TimePoint now);
  Result update_timers(std::span<std::uint8_t> out, TimePoint now);

  PeerStatus status() const;

  // The largest IP packet queued while no session exists; more are dropped oldest first.
  static constexpr std::size_t queue_packets = 128;
  static constexpr std::size_t queue_bytes = 1 << 20;

 private:
  explicit Peer(const PeerConfig& config);

  Result handle_initiation(const std::optional<Endpoint>& source, std::span<const std::uint8_t> message,
                           std::span<std::uint8_t> out, TimePoint now);
  Result handle_response(const std::optional<Endpoint>& source, std::span<const std::uint8_t> message,
                         std::span<std::uint8_t> out, TimePoint now);
  Result handle_cookie(std::span<const std::uint8_t> message, TimePoint now);
  Result handle_data(std::span<const std::uint8_t> message, std::span<std::uint8_t> out, TimePoint now);
  Result next_queued_output(std::span<std::uint8_t> out, TimePoint now);
  // Returns an error result when the handshake MACs fail, or a cookie reply under load.
  std::optional<Result> screen_handshake(const std::optional<Endpoint>& source,
                                         std::span<const std::uint8_t> message, std::uint32_t sender,
                                         std::span<std::uint8_t> out, TimePoint now);

  Result send_initiation(std::span<std::uint8_t> out, TimePoint now);
  Result seal_to(Session& session, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                 TimePoint now);
  Session* sending_session(TimePoint now);
  Session* find_session(std::uint32_t local_index);
  void install_session(const SessionKeys& keys, TimePoint now, bool confirmed);
  void queue_packet(std::span<const std::uint8_t> packet);
  void pop_queued();  // forgets the oldest queued packet and wipes its slot
  void drop_queue();  // forgets and wipes every queued packet
  void erase_everything();
  std::uint32_t next_local_index();

  // Timer events: the only writers of the timer state below; update_timers() acts on it.
  void begin_attempt(TimePoint now);           // a session is wanted: an attempt starts unless one runs
  void want_initiation(TimePoint now);         // as begin_attempt, and an initiation goes at the next chance
  void on_handshake_initiated(TimePoint now);  // an initiation left: the next waits for its timeout
  void end_attempt();                          // the attempt completed or was given up: nothing is owed
  void want_keepalive();                       // a session we initiated waits to hear from us on it
  void on_session_derived(TimePoint now);      // new keys: the erasure of every key counts from here
  void on_authenticated_sent(TimePoint now);   // any message of ours left: the persistent keepalive restarts
  void on_transport_sent(TimePoint now);       // a transport message left, keepalives too: none is owed
  void on_data_sent(TimePoint now);            // a payload left: an answer is due within new_handshake_after
  void on_answer_received();                   // a response or transport message came: we were heard
  void on_data_received(TimePoint now);        // a payload came: a keepalive is owed if we stay silent
  void on_peer_silent(TimePoint now);          // no answer in time: the peer may have lost our session
  void on_sessions_erased();                   // every session is gone: nothing recorded for them is due

  // Timer checks, read by update_timers().
  bool may_initiate(TimePoint now) const;              // the rekey timeout since our last initiation is over
  bool erase_due(TimePoint now) const;                 // no new session for erase_after
  bool retry_due(TimePoint now) const;                 // this attempt's last initiation timed out
  bool attempt_expired(TimePoint now) const;           // the attempt has run for rekey_attempt_time
  bool initiation_owed() const;                        // the attempt wants an initiation or has sent none
  bool answer_overdue(TimePoint now) const;            // data sent and nothing heard back in time
  bool keepalive_due(TimePoint now) const;             // data received and nothing sent back in time
  bool persistent_keepalive_due(TimePoint now) const;  // nothing sent for the configured interval

  Handshake handshake_;
  MacSigner signer_;
  MacChecker checker_;
  std::shared_ptr<RateLimiter> limiter_;
  std::function<std::chrono::system_clock::time_point()> wall_clock_;
  std::optional<std::chrono::seconds> persistent_keepalive_;
  std::size_t mtu_;
  std::uint32_t index_base_;
  std::uint8_t index_sequence_;

  // Sessions: the one we send with, the one before it (still received on), and the one a
  // handshake we answered gave, waiting for the initiator's first message.
  std::unique_ptr<Session> current_;
  std::unique_ptr<Session> previous_;
  std::unique_ptr<Session> next_;

  Tai64n newest_timestamp_{};
  Tai64n last_sent_timestamp_{};
  std::uint64_t handshakes_completed_ = 0;

  // Timer state. Handshake attempt in progress (we want a session and have sent initiations for it).
  std::optional<TimePoint> attempt_started_;
  std::optional<TimePoint> last_initiation_sent_;
  std::chrono::milliseconds jitter_{0};
  bool initiation_wanted_ = false;  // send one at the next opportunity
  bool keepalive_wanted_ = false;   // confirm a fresh session we initiated

  std::optional<TimePoint> last_sent_;              // any authenticated packet
  std::optional<TimePoint> last_data_sent_;         // transport message, keepalives included
  std::optional<TimePoint> last_data_received_;     // transport message with a payload
  std::optional<TimePoint> unanswered_data_since_;  // data sent and nothing received since
  std::optional<TimePoint> last_session_made_;

  // Packets waiting for a session: a ring of buffers that keep their capacity.
  std::vector<std::vector<std::uint8_t>> queue_;
  std::size_t queue_head_ = 0;
  std::size_t queue_count_ = 0;
  std::size_t queue_total_ = 0;
};

}  // namespace tarnwick::wireguard

/*
 * Drives one peer's side of the protocol. Each entry point, encapsulate(), decapsulate() and
 * update_timers(), returns at most one Result whose data lies in the caller's out buffer. Incoming
 * datagrams are checked for type and size, then routed to handlers for initiations, responses,
 * cookie replies and transport data. Up to three sessions are held in current_, previous_ and
 * next_, and packets that arrive with no usable session wait in a ring queue until a handshake
 * completes. Timer state is written only by the event methods near the end and read by the boolean
 * checks, which update_timers() walks in a fixed priority order.
 */
#include "lib/wireguard/peer.hpp"

#include "lib/wireguard/messages.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwick::wireguard {
namespace {

// Whether two ranges share a byte; compared as addresses, since they may lie in different buffers.
bool overlaps(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const auto a_begin = reinterpret_cast<std::uintptr_t>(a.data());
  const auto b_begin = reinterpret_cast<std::uintptr_t>(b.data());
  // Ranges touching end to start do not overlap: [100, 110) and [110, 120) give false, while [100,
  // 110) and [105, 108) give true since 100 < 108 and 105 < 110.
  return a_begin < b_begin + b.size() && b_begin < a_begin + a.size();
}

// encapsulate() rejects anything larger, which also keeps any single queued packet far below
// queue_bytes.
constexpr std::size_t max_ip_packet = 65535;

// A packet is padded to a multiple of 16 bytes, which hides its exact length, but never beyond
// the tunnel's MTU: a full-size packet would otherwise leave as a datagram too big for the link
// the MTU was chosen for. One already larger than the MTU is left as it is.
std::size_t padded(std::size_t n, std::size_t mtu) {
  // Rounds up to the next multiple of 16: n = 1 gives 16, n = 32 stays 32, and n = 0 stays 0, so a
  // keepalive carries no body.
  const std::size_t multiple = (n + 15) & ~std::size_t{15};
  if (mtu == 0 || multiple <= mtu) return multiple;
  // With mtu 1420, n = 1415 rounds to 1424, which is over the MTU, so it is capped at 1420; n =
  // 1425 is already over and stays 1425.
  return std::max(n, mtu);
}

std::uint16_t load_be16(std::span<const std::uint8_t> b, std::size_t at) {
  // Big-endian; handle_data() checks the minimum header length first, so at + 1 lies within b.
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

Result network(std::span<std::uint8_t> out, std::size_t n) {
  return {Result::Kind::to_network, {}, out.first(n)};
}

// Increments a big-endian byte string by one.
void bump(Tai64n& t) {
  // Walks from the last byte, and each byte that wraps to zero carries into the one before it, so
  // ...00 FF becomes ...01 00.
  for (std::size_t i = t.size(); i-- > 0;)
    if (++t[i] != 0) break;
}

}  // namespace

std::expected<std::unique_ptr<Peer>, std::string> Peer::create(PeerConfig config) {
  if (!crypto_ready()) return std::unexpected(std::string("primitives cryptographiques indisponibles"));
  // next_local_index() shifts this value left by 8, so it must fit in 24 bits for every session
  // index to fit in 32.
  if (config.local_index >= (1u << 24))
    return std::unexpected(std::string("index de session local trop grand"));
  // Built with new because the constructor is private, which leaves create() as the only way to
  // obtain a Peer.
  std::unique_ptr<Peer> peer(new Peer(config));
  // A Peer whose handshake reports unusable keys is never handed out.
  if (!peer->handshake_.usable()) return std::unexpected(std::string("clé publique du pair invalide"));
  return peer;
}

// A missing rate limiter is replaced by one this peer keeps for itself, and a missing wall clock
// by the system clock; index_sequence_ starts at a random byte, not a fixed one.
Peer::Peer(const PeerConfig& config)
    : handshake_(config.private_key, config.peer_public_key, config.preshared_key.value_or(Key{})),
      signer_(config.peer_public_key),
      checker_(x25519_public(config.private_key)),
      limiter_(config.rate_limiter ? config.rate_limiter : std::make_shared<RateLimiter>()),
      wall_clock_(config.wall_clock ? config.wall_clock : [] { return std::chrono::system_clock::now(); }),
      mtu_(config.mtu),
      index_base_(config.local_index),
      index_sequence_(static_cast<std::uint8_t>(random_u32())) {
  // An interval of 0 leaves persistent_keepalive_ empty, which turns persistent keepalives off.
  if (config.persistent_keepalive && *config.persistent_keepalive > 0)
    persistent_keepalive_ = std::chrono::seconds(*config.persistent_keepalive);
}

Peer::~Peer() { drop_queue(); }

PeerStatus Peer::status() const {
  PeerStatus s;
  if (current_) s.current_session = current_->local_index;
  s.handshakes_completed = handshakes_completed_;
  s.queued_packets = queue_count_;
  s.handshake_in_progress = attempt_started_.has_value();
  return s;
}

std::uint32_t Peer::next_local_index() {
  // The low byte rotates; it never repeats an index still in use by a live session or the
  // pending initiation, of which there are at most four.
  for (;;) {
    // With local_index 0x000123 and sequence byte 0x41 this gives 0x00012341; the uint8_t sequence
    // wraps from 0xFF to 0x00.
    const std::uint32_t candidate = index_base_ << 8 | ++index_sequence_;
    const bool taken = (current_ && current_->local_index == candidate) ||
                       (previous_ && previous_->local_index == candidate) ||
                       (next_ && next_->local_index == candidate) || handshake_.pending_index() == candidate;
    // At most four of the 256 low bytes are taken, so the loop ends within five tries.
    if (!taken) return candidate;
  }
}

Session* Peer::sending_session(TimePoint now) {
  // Only current_ is sent on; previous_ and next_ are kept for receiving.
  return current_ && current_->can_send(now) ? current_.get() : nullptr;
}

Session* Peer::find_session(std::uint32_t local_index) {
  for (Session* s : {current_.get(), previous_.get(), next_.get()})
    if (s != nullptr && s->local_index == local_index) return s;
  return nullptr;
}

// A confirmed session, from a response to our initiation, becomes current_ and pushes the old
// current_ into previous_, freeing whatever previous_ held. An unconfirmed one, from an initiation
// we answered, waits in next_ and replaces any earlier one. Either way, the erase timer counts
// from now.
void Peer::install_session(const SessionKeys& keys, TimePoint now, bool confirmed) {
  auto session = std::make_unique<Session>(keys, now);
  if (confirmed) {
    previous_ = std::move(current_);
    current_ = std::move(session);
  } else {
    next_ = std::move(session);
  }
  ++handshakes_completed_;
  on_session_derived(now);
}

void Peer::erase_everything() {
  // Drops every session and the pending handshake, wipes the queued plaintext, then clears the
  // timer state that referred to them.
  current_.reset();
  previous_.reset();
  next_.reset();
  handshake_.forget_pending();
  drop_queue();
  on_sessions_erased();
}

// Slots keep their buffers for later packets, and a buffer that grows frees its old one: wiping
// each packet as it leaves the queue keeps its plaintext from lingering in either.
void Peer::pop_queued() {
  // Callers only reach this with queue_count_ > 0; the slot keeps its capacity for the next
  // packet.
  auto& slot = queue_[queue_head_];
  queue_total_ -= slot.size();
  wipe(slot);
  queue_head_ = (queue_head_ + 1) % queue_packets;
  --queue_count_;
}

void Peer::drop_queue() {
  while (queue_count_ > 0) pop_queued();
}

void Peer::queue_packet(std::span<const std::uint8_t> packet) {
  // The 128 slots are created with the first queued packet, so a peer that never queues holds
  // none.
  if (queue_.empty()) queue_.resize(queue_packets);
  // Evicts the oldest packets until a slot is free and the new packet fits within queue_bytes. The
  // loop stops on an empty queue, so the new packet is always stored: with 128 queued, one is
  // dropped before the 129th goes in.
  while (queue_count_ > 0 && (queue_count_ == queue_packets || queue_total_ + packet.size() > queue_bytes))
    pop_queued();
  auto& slot = queue_[(queue_head_ + queue_count_) % queue_packets];
  slot.assign(packet.begin(), packet.end());
  queue_total_ += packet.size();
  ++queue_count_;
}

Result Peer::send_initiation(std::span<std::uint8_t> out, TimePoint now) {
  if (out.size() < wire::initiation_size) return Result::failed(Error::OutputTooSmall);
  // The timestamp comes from the wall clock, not from now, because the responder compares it with
  // the stamps of our earlier initiations.
  Tai64n stamp = tai64n_from(wall_clock_());
  // A wall clock that stepped back must not make our own initiations look like replays.
  if (!tai64n_after(stamp, last_sent_timestamp_)) {
    // When the clock gives a stamp no later than the last one sent, the last one plus one is used
    // instead, so the sent stamps strictly increase.
    stamp = last_sent_timestamp_;
    bump(stamp);
  }
  last_sent_timestamp_ = stamp;
  // Each initiation gets a fresh index, distinct from every live session's index and from the
  // pending one.
  const std::uint32_t index = next_local_index();
  auto message = out.first(wire::initiation_size);
  handshake_.make_initiation(index, stamp, message);
  // Signing reads the finished message, so it must come after make_initiation.
  signer_.sign(message, index, now);
  on_handshake_initiated(now);
  on_authenticated_sent(now);
  return network(out, wire::initiation_size);
}

Result Peer::seal_to(Session& session, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                     TimePoint now) {
  // With mtu 1420, a 100-byte packet gets a 112-byte body, so total is data_header_size + 112 +
  // tag_size.
  const std::size_t body = padded(packet.size(), mtu_);
  const std::size_t total = wire::data_header_size + body + tag_size;
  if (out.size() < total) return Result::failed(Error::OutputTooSmall);
  const std::uint64_t counter = session.next_counter;
  std::uint8_t* payload = out.data() + wire::data_header_size;
  // Sealed from where it lies, unless it lies where the sealed packet goes but not at its place.
  if (!packet.empty() && packet.data() != payload && overlaps(packet, out.first(total))) {
    std::memmove(payload, packet.data(), packet.size());
    packet = {payload, packet.size()};
  }
  // The header is written only after the move, since the packet may have begun inside the header
  // area and would otherwise be overwritten before being read.
  wire::store_type(out, wire::type_data);
  wire::store32(out, wire::data_receiver, session.remote_index);
  wire::store64(out, wire::data_counter, counter);
  // The padding is body - packet.size(), which is zero for a keepalive. The counter advances only
  // after a successful seal, so a failure does not use up a counter value.
  if (!session.sender.seal(counter, packet, body - packet.size(), payload))
    return Result::failed(Error::NoSession);
  session.next_counter = counter + 1;
  on_authenticated_sent(now);
  on_transport_sent(now);
  // Keepalives count as sent transport messages but do not start the wait for an answer.
  if (!packet.empty()) on_data_sent(now);
  return network(out, total);
}

Result Peer::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, TimePoint now) {
  if (packet.size() > max_ip_packet) return Result::failed(Error::PacketTooLarge);
  if (Session* session = sending_session(now)) {
    // A session that needs a rekey still carries this packet. An initiation is requested only when
    // no attempt runs, so later packets do not reset the attempt clock.
    if (session->wants_rekey(now) && !attempt_started_) {
      // The packet goes out on the old session; the initiation follows on the next call
      // that can carry it (a timer tick at the latest).
      want_initiation(now);
    }
    return seal_to(*session, packet, out, now);
  }
  // With no usable session, the packet waits in the queue; begin_attempt() keeps the start time of
  // an attempt already running.
  queue_packet(packet);
  begin_attempt(now);
  if (may_initiate(now)) return send_initiation(out, now);
  // Otherwise an initiation left less than rekey_timeout ago, and the packet waits for its answer
  // or for a timer retry.
  return Result::done();
}

Result Peer::decapsulate(const std::optional<Endpoint>& source, std::span<const std::uint8_t> datagram,
                         std::span<std::uint8_t> out, TimePoint now) {
  if (datagram.empty()) return next_queued_output(out, now);
  if (datagram.size() < 4) return Result::failed(Error::InvalidMessageSize);
  // Byte 0 is the message type, and the three reserved bytes after it must be zero.
  if (datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0)
    return Result::failed(Error::UnknownMessageType);
  switch (datagram[0]) {
    // Handshake and cookie messages have fixed lengths; transport messages have only a minimum,
    // since their payload varies.
    case wire::type_initiation:
      if (datagram.size() != wire::initiation_size) return Result::failed(Error::InvalidMessageSize);
      return handle_initiation(source, datagram, out, now);
    case wire::type_response:
      if (datagram.size() != wire::response_size) return Result::failed(Error::InvalidMessageSize);
      return handle_response(source, datagram, out, now);
    case wire::type_cookie:
      if (datagram.size() != wire::cookie_size) return Result::failed(Error::InvalidMessageSize);
      return handle_cookie(datagram, now);
    case wire::type_data:
      if (datagram.size() < wire::data_min_size) return Result::failed(Error::InvalidMessageSize);
      return handle_data(datagram, out, now);
    default: return Result::failed(Error::UnknownMessageType);
  }
}

std::optional<Result> Peer::screen_handshake(const std::optional<Endpoint>& source,
                                             std::span<const std::uint8_t> message, std::uint32_t sender,
                                             std::span<std::uint8_t> out, TimePoint now) {
  // mac1 is checked before the limiter counts the message, so messages with a bad mac1 never add
  // to the load.
  if (!checker_.mac1_valid(message)) return Result::failed(Error::InvalidMac);
  // When not under load, the message proceeds without needing mac2.
  if (!limiter_->note_and_check(now)) return std::nullopt;
  const Endpoint from = source.value_or(Endpoint{});
  // Under load, a valid mac2 lets the message through. Otherwise the handshake is not processed,
  // and the answer is a cookie reply to the claimed sender index; a missing source is treated as a
  // default Endpoint.
  if (checker_.mac2_valid(message, from, now)) return std::nullopt;
  if (out.size() < wire::cookie_size) return Result::failed(Error::OutputTooSmall);
  checker_.make_cookie_reply(message, sender, from, now, out.first(wire::cookie_size));
  return network(out, wire::cookie_size);
}

Result Peer::handle_initiation(const std::optional<Endpoint>& source, std::span<const std::uint8_t> message,
                               std::span<std::uint8_t> out, TimePoint now) {
  // Checked before screening, so that a message which passes screening always has room for its
  // response.
  if (out.size() < wire::response_size) return Result::failed(Error::OutputTooSmall);
  if (auto screened =
          screen_handshake(source, message, wire::load32(message, wire::initiation_sender), out, now))
    return *screened;
  auto initiation = handshake_.read_initiation(message);
  if (!initiation) return Result::failed(initiation.error());
  // Accepted timestamps must strictly increase, so an equal one counts as a replay;
  // newest_timestamp_ moves before the response is built.
  if (!tai64n_after(initiation->timestamp, newest_timestamp_))
    return Result::failed(Error::ReplayedTimestamp);
  newest_timestamp_ = initiation->timestamp;

  const std::uint32_t index = next_local_index();
  auto response = out.first(wire::response_size);
  const SessionKeys keys = handshake_.make_response(*initiation, index, response);
  signer_.sign(response, index, now);
  // Installed unconfirmed as next_; it is sent on only after the initiator's first transport
  // message arrives on it.
  install_session(keys, now, false);
  on_authenticated_sent(now);
  return network(out, wire::response_size);
}

Result Peer::handle_response(const std::optional<Endpoint>& source, std::span<const std::uint8_t> message,
                             std::span<std::uint8_t> out, TimePoint now) {
  if (auto screened =
          screen_handshake(source, message, wire::load32(message, wire::response_sender), out, now))
    return *screened;
  auto keys = handshake_.read_response(message);
  if (!keys) return Result::failed(keys.error());
  // The session becomes current_ only once the response has been read successfully.
  install_session(*keys, now, true);
  end_attempt();
  // Any transport send clears this flag, so a queued packet that goes out first also confirms the
  // session to the responder.
  want_keepalive();
  on_answer_received();
  // Returns the first queued packet, or else the keepalive, sealed on the new session; the caller
  // fetches the rest with empty datagrams.
  return next_queued_output(out, now);
}

Result Peer::handle_cookie(std::span<const std::uint8_t> message, TimePoint now) {
  // The next retry carries mac2; resending at once would let a flood make us flood back.
  if (auto error = signer_.take_cookie_reply(message, now)) return Result::failed(*error);
  return Result::done();
}

Result Peer::handle_data(std::span<const std::uint8_t> message, std::span<std::uint8_t> out, TimePoint now) {
  // The receiver field holds our local index, which names one of the three sessions.
  Session* session = find_session(wire::load32(message, wire::data_receiver));
  if (session == nullptr) return Result::failed(Error::UnknownIndex);
  if (session->expired(now)) return Result::failed(Error::ExpiredSession);
  const std::uint64_t counter = wire::load64(message, wire::data_counter);
  // The window is checked before decryption but updated only after the tag verifies, so packets
  // that fail to open never move it.
  if (!session->window.may_accept(counter)) return Result::failed(Error::ReplayedCounter);
  // This is the padded plaintext length, which may exceed the IP packet inside.
  const std::size_t length = message.size() - wire::data_header_size - tag_size;
  if (out.size() < length) return Result::failed(Error::OutputTooSmall);
  if (!session->receiver.open(counter, message.subspan(wire::data_header_size), out.data()))
    return Result::failed(Error::DecryptionFailed);
  session->window.accept(counter);
  on_answer_received();

  if (session == next_.get()) {
    // The initiator has confirmed the session we answered: it becomes the one we send with.
    previous_ = std::move(current_);
    // The old current_ moves to previous_, freeing the session previous_ held.
    current_ = std::move(next_);
    end_attempt();
  }
  // A session we initiated that has reached rekey_on_receive_age asks for a rekey, unless an
  // attempt already runs.
  if (current_ && current_->initiator && now - current_->created >= timing::rekey_on_receive_age &&
      !attempt_started_)
    want_initiation(now);

  // A keepalive has already confirmed the session and cleared the answer wait; nothing goes to the
  // tunnel, so any queued output is returned instead.
  if (length == 0) return next_queued_output(out, now);  // a keepalive
  on_data_received(now);

  const auto plain = std::span<const std::uint8_t>(out.data(), length);
  // The version is the high nibble of the first byte; length is at least 1 here.
  const unsigned version = plain[0] >> 4;
  std::size_t ip_length = 0;
  Result::Kind kind{};
  if (version == 4 && length >= 20) {
    // The IPv4 total length sits at bytes 2 and 3 and includes the header, so it cannot be below
    // 20.
    ip_length = load_be16(plain, 2);
    kind = Result::Kind::to_tunnel_v4;
    if (ip_length < 20) return Result::failed(Error::InvalidIpPacket);
  } else if (version == 6 && length >= 40) {
    // The IPv6 payload length sits at bytes 4 and 5 and excludes the fixed 40-byte header.
    ip_length = 40 + std::size_t{load_be16(plain, 4)};
    kind = Result::Kind::to_tunnel_v6;
  } else {
    return Result::failed(Error::InvalidIpPacket);
  }
  if (ip_length > length) return Result::failed(Error::InvalidIpPacket);
  // Cutting to ip_length strips the sender's padding: a 1000-byte IPv4 packet padded to 1008 bytes
  // comes out as 1000 bytes.
  return {kind, {}, out.first(ip_length)};
}

Result Peer::next_queued_output(std::span<std::uint8_t> out, TimePoint now) {
  // Priority: a wanted initiation, then queued packets oldest first, then an owed keepalive, with
  // one per call.
  if (initiation_wanted_ && may_initiate(now)) return send_initiation(out, now);
  Session* session = sending_session(now);
  if (session == nullptr) return Result::done();
  if (queue_count_ > 0) {
    Result sealed = seal_to(*session, queue_[queue_head_], out, now);
    // A packet whose seal failed, for example because out was too small, stays queued for the next
    // call.
    if (sealed.kind != Result::Kind::error) pop_queued();
    return sealed;
  }
  if (keepalive_wanted_) return seal_to(*session, {}, out, now);
  return Result::done();
}

Result Peer::update_timers(std::span<std::uint8_t> out, TimePoint now) {
  // Checks run in priority order, and the first that yields output or an error ends the call.
  if (erase_due(now)) {
    erase_everything();
    return Result::failed(Error::SessionsExpired);
  }
  // Computed once, before any initiation this call might send.
  const bool initiation_allowed = may_initiate(now);

  if (retry_due(now)) {
    // After rekey_attempt_time the attempt is given up, and its pending handshake and queued
    // packets are discarded.
    if (attempt_expired(now)) {
      end_attempt();
      handshake_.forget_pending();
      drop_queue();
      return Result::failed(Error::HandshakeTimedOut);
    }
    // No may_initiate check is needed here: retry_due() already requires rekey_timeout plus a
    // non-negative jitter since the last initiation.
    return send_initiation(out, now);
  }
  if (initiation_owed() && initiation_allowed) return send_initiation(out, now);

  // Data went out and nothing came back within new_handshake_after, so a handshake is sent now or
  // requested for when rekey_timeout allows.
  if (answer_overdue(now)) {
    on_peer_silent(now);
    if (initiation_allowed) return send_initiation(out, now);
    want_initiation(now);
    return Result::done();
  }

  Session* session = sending_session(now);
  if (session != nullptr && keepalive_due(now)) return seal_to(*session, {}, out, now);

  // With no session, a persistent keepalive starts an attempt instead, so the tunnel gets set up
  // even without traffic.
  if (persistent_keepalive_due(now)) {
    if (session != nullptr) return seal_to(*session, {}, out, now);
    begin_attempt(now);
    if (initiation_allowed) return send_initiation(out, now);
  }
  return Result::done();
}

void Peer::begin_attempt(TimePoint now) {
  // Keeps the earliest start, so attempt_expired() measures from the first request.
  if (!attempt_started_) attempt_started_ = now;
}

void Peer::want_initiation(TimePoint now) {
  begin_attempt(now);
  initiation_wanted_ = true;
}

void Peer::on_handshake_initiated(TimePoint now) {
  begin_attempt(now);
  last_initiation_sent_ = now;
  // The jitter lies between 0 and max_jitter milliseconds inclusive and delays the next
  // retry_due().
  jitter_ = std::chrono::milliseconds(random_u32() % (timing::max_jitter.count() + 1));
  initiation_wanted_ = false;
}

void Peer::end_attempt() {
  attempt_started_.reset();
  initiation_wanted_ = false;
}

// The responder uses the new session only once it hears from us on it.
void Peer::want_keepalive() { keepalive_wanted_ = true; }

void Peer::on_session_derived(TimePoint now) { last_session_made_ = now; }

void Peer::on_authenticated_sent(TimePoint now) { last_sent_ = now; }

void Peer::on_transport_sent(TimePoint now) {
  last_data_sent_ = now;
  keepalive_wanted_ = false;
}

void Peer::on_data_sent(TimePoint now) {
  // Only the first unanswered payload sets the mark, so the wait counts from the oldest one.
  if (!unanswered_data_since_) unanswered_data_since_ = now;
}

void Peer::on_answer_received() { unanswered_data_since_.reset(); }

void Peer::on_data_received(TimePoint now) { last_data_received_ = now; }

void Peer::on_peer_silent(TimePoint now) {
  unanswered_data_since_.reset();
  // Clearing the mark keeps answer_overdue() from firing again for the same silence.
  begin_attempt(now);
}

void Peer::on_sessions_erased() {
  end_attempt();
  keepalive_wanted_ = false;
  unanswered_data_since_.reset();
  last_session_made_.reset();
}

bool Peer::may_initiate(TimePoint now) const {
  return !last_initiation_sent_ || now - *last_initiation_sent_ >= timing::rekey_timeout;
}

bool Peer::erase_due(TimePoint now) const {
  return last_session_made_ && now - *last_session_made_ >= timing::erase_after;
}

bool Peer::retry_due(TimePoint now) const {
  // Only an initiation sent since this attempt began counts; an older one leaves this false and
  // initiation_owed() true.
  return attempt_started_ && last_initiation_sent_ && *last_initiation_sent_ >= *attempt_started_ &&
         now >= *last_initiation_sent_ + timing::rekey_timeout + jitter_;
}

bool Peer::attempt_expired(TimePoint now) const {
  return attempt_started_ && now - *attempt_started_ >= timing::rekey_attempt_time;
}

bool Peer::initiation_owed() const {
  return attempt_started_ &&
         (initiation_wanted_ || !last_initiation_sent_ || *last_initiation_sent_ < *attempt_started_);
}

bool Peer::answer_overdue(TimePoint now) const {
  return unanswered_data_since_ && now - *unanswered_data_since_ >= timing::new_handshake_after;
}

bool Peer::keepalive_due(TimePoint now) const {
  // Due only when the last payload we received is newer than anything we sent and
  // keepalive_timeout has passed since it.
  return last_data_received_ && (!last_data_sent_ || *last_data_sent_ < *last_data_received_) &&
         now - *last_data_received_ >= timing::keepalive_timeout;
}

bool Peer::persistent_keepalive_due(TimePoint now) const {
  return persistent_keepalive_ && (!last_sent_ || now - *last_sent_ >= *persistent_keepalive_);
}

}  // namespace tarnwick::wireguard

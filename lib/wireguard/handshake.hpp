// The Noise_IKpsk2 handshake of one local identity with one remote peer, in both roles. It builds
// and reads the cryptographic fields of initiations and responses; the MAC fields and all timing
// decisions belong to the caller.
#pragma once

#include "lib/wireguard/crypto.hpp"
#include "lib/wireguard/errors.hpp"
#include "lib/wireguard/messages.hpp"
#include "lib/wireguard/tai64n.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

namespace tarnwick::wireguard {

// The transport keys a completed handshake yields.
// The flag comes first so the struct has no tail padding: libc++ 16 keeps std::expected's
// has-value flag in a value's tail padding and overwrites it when the value is constructed.
struct SessionKeys {
  bool initiator = false;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Key send{};
  Key receive{};
};
static_assert(sizeof(SessionKeys) == 76, "no tail padding");

// What a valid initiation tells the responder; consumed by `make_response`.
struct ReceivedInitiation {
  std::uint32_t remote_index = 0;
  Key remote_ephemeral{};
  Hash chaining{};
  Hash hash{};
  Tai64n timestamp{};
};

class Handshake {
 public:
  Handshake(const Key& local_private, const Key& remote_public, const Key& preshared);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  const Key& local_public() const { return local_public_; }
  const Key& remote_public() const { return remote_public_; }
  // False when our key and the peer's give an all-zero shared secret.
  bool usable() const { return static_ok_; }

  // Fills every field of `message` (initiation_size bytes) but the two MACs and remembers the
  // state needed to read the response. A new call replaces the earlier pending initiation.
  void make_initiation(std::uint32_t local_index, const Tai64n& timestamp, std::span<std::uint8_t> message);

  // Reads an initiation whose size and mac1 were already checked. The timestamp is returned, not
  // judged: the caller compares it with the newest accepted one.
  std::expected<ReceivedInitiation, Error> read_initiation(std::span<const std::uint8_t> message) const;

  // Fills a response (response_size bytes, MACs excluded) to `initiation`.
  SessionKeys make_response(const ReceivedInitiation& initiation, std::uint32_t local_index,
                            std::span<std::uint8_t> message);

  // Reads a response to the pending initiation; on success the pending state is spent.
  std::expected<SessionKeys, Error> read_response(std::span<const std::uint8_t> message);

  std::optional<std::uint32_t> pending_index() const;
  void forget_pending();

 private:
  struct Pending {
    std::uint32_t local_index = 0;
    Hash chaining{};
    Hash hash{};
    Key ephemeral_private{};
  };

  Key local_private_{};
  Key local_public_{};
  Key remote_public_{};
  Key preshared_{};
  Key static_shared_{};
  bool static_ok_ = false;
  Hash initial_hash_{};  // hash of the construction, identifier and responder's static key
  Hash initial_hash_as_responder_{};
  std::optional<Pending> pending_;
};

}  // namespace tarnwick::wireguard

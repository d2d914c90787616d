#include "lib/wireguard/handshake.hpp"

#include <algorithm>
#include <string_view>

namespace tarnwick::wireguard {
namespace {

constexpr std::string_view construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Hash mix_hash(const Hash& h, Bytes data) { return blake2s({h, data}); }

Hash kdf1(const Hash& c, Bytes input) {
  std::array<Hash, 1> out{};
  kdf(c, input, out);
  return out[0];
}

void kdf2(const Hash& c, Bytes input, Hash& a, Key& b) {
  std::array<Hash, 2> out{};
  kdf(c, input, out);
  a = out[0];
  std::copy(out[1].begin(), out[1].end(), b.begin());
  wipe(out[0]);
  wipe(out[1]);
}

void kdf3(const Hash& c, Bytes input, Hash& a, Hash& b, Key& k) {
  std::array<Hash, 3> out{};
  kdf(c, input, out);
  a = out[0];
  b = out[1];
  std::copy(out[2].begin(), out[2].end(), k.begin());
  wipe(out[0]);
  wipe(out[1]);
  wipe(out[2]);
}

// Hash of the protocol name, the identifier and the responder's static public key: the starting
// hash of every handshake with that responder.
Hash starting_hash(const Key& responder_public) {
  const Hash chaining = blake2s({text(construction)});
  return mix_hash(blake2s({chaining, text(identifier)}), responder_public);
}

template <std::size_t N>
Bytes field(std::span<const std::uint8_t> message, std::size_t at) {
  return message.subspan(at, N);
}

template <std::size_t N>
MutableBytes field(std::span<std::uint8_t> message, std::size_t at) {
  return message.subspan(at, N);
}

Key key_at(std::span<const std::uint8_t> message, std::size_t at) {
  Key key{};
  std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), key.size(), key.begin());
  return key;
}

void copy_key(const Key& key, std::span<std::uint8_t> message, std::size_t at) {
  std::copy(key.begin(), key.end(), message.begin() + static_cast<std::ptrdiff_t>(at));
}

// Final split of the chaining key into the two directions' keys.
void split(const Hash& chaining, bool initiator, SessionKeys& keys) {
  std::array<Hash, 2> out{};
  kdf(chaining, {}, out);
  const Hash& first = out[0];
  const Hash& second = out[1];
  std::copy(first.begin(), first.end(), (initiator ? keys.send : keys.receive).begin());
  std::copy(second.begin(), second.end(), (initiator ? keys.receive : keys.send).begin());
  keys.initiator = initiator;
  wipe(out[0]);
  wipe(out[1]);
}

}  // namespace

Handshake::Handshake(const Key& local_private, const Key& remote_public, const Key& preshared)
    : local_private_(local_private), remote_public_(remote_public), preshared_(preshared) {
  local_public_ = x25519_public(local_private_);
  static_ok_ = x25519_shared(local_private_, remote_public_, static_shared_);
  initial_hash_ = starting_hash(remote_public_);
  initial_hash_as_responder_ = starting_hash(local_public_);
}

Handshake::~Handshake() {
  wipe(local_private_);
  wipe(preshared_);
  wipe(static_shared_);
  forget_pending();
}

std::optional<std::uint32_t> Handshake::pending_index() const {
  if (!pending_) return std::nullopt;
  return pending_->local_index;
}

void Handshake::forget_pending() {
  if (pending_) {
    wipe(pending_->chaining);
    wipe(pending_->hash);
    wipe(pending_->ephemeral_private);
    pending_.reset();
  }
}

void Handshake::make_initiation(std::uint32_t local_index, const Tai64n& timestamp,
                                std::span<std::uint8_t> message) {
  forget_pending();
  Pending p;
  p.local_index = local_index;
  p.chaining = blake2s({text(construction)});
  p.hash = initial_hash_;
  p.ephemeral_private = x25519_generate();
  const Key ephemeral_public = x25519_public(p.ephemeral_private);

  wire::store_type(message, wire::type_initiation);
  wire::store32(message, wire::initiation_sender, local_index);
  copy_key(ephemeral_public, message, wire::initiation_ephemeral);
  p.chaining = kdf1(p.chaining, ephemeral_public);
  p.hash = mix_hash(p.hash, ephemeral_public);

  Key k{};
  Key dh{};
  // A fresh ephemeral key against a checked static key cannot give zero; if it somehow did the
  // message would simply fail at the responder.
  (void)x25519_shared(p.ephemeral_private, remote_public_, dh);
  kdf2(p.chaining, dh, p.chaining, k);
  auto sealed_static = field<key_size + tag_size>(message, wire::initiation_static);
  aead_seal(k, 0, local_public_, p.hash, sealed_static);
  p.hash = mix_hash(p.hash, sealed_static);

  kdf2(p.chaining, static_shared_, p.chaining, k);
  auto sealed_time = field<12 + tag_size>(message, wire::initiation_timestamp);
  aead_seal(k, 0, timestamp, p.hash, sealed_time);
  p.hash = mix_hash(p.hash, sealed_time);
  wipe(k);
  wipe(dh);
  pending_ = p;
  wipe(p.ephemeral_private);
}

std::expected<ReceivedInitiation, Error> Handshake::read_initiation(
    std::span<const std::uint8_t> message) const {
  ReceivedInitiation r;
  r.remote_index = wire::load32(message, wire::initiation_sender);
  r.remote_ephemeral = key_at(message, wire::initiation_ephemeral);
  r.chaining = blake2s({text(construction)});
  r.hash = initial_hash_as_responder_;
  r.chaining = kdf1(r.chaining, r.remote_ephemeral);
  r.hash = mix_hash(r.hash, r.remote_ephemeral);

  Key dh{};
  Key k{};
  if (!x25519_shared(local_private_, r.remote_ephemeral, dh)) return std::unexpected(Error::InvalidPublicKey);
  kdf2(r.chaining, dh, r.chaining, k);
  wipe(dh);
  const Bytes sealed_static = field<key_size + tag_size>(message, wire::initiation_static);
  Key initiator_static{};
  if (!aead_open(k, 0, sealed_static, r.hash, initiator_static))
    return std::unexpected(Error::DecryptionFailed);
  if (!equal_ct(initiator_static, remote_public_)) return std::unexpected(Error::WrongPeer);
  if (!static_ok_) return std::unexpected(Error::InvalidPublicKey);
  r.hash = mix_hash(r.hash, sealed_static);

  kdf2(r.chaining, static_shared_, r.chaining, k);
  const Bytes sealed_time = field<12 + tag_size>(message, wire::initiation_timestamp);
  if (!aead_open(k, 0, sealed_time, r.hash, r.timestamp)) return std::unexpected(Error::DecryptionFailed);
  r.hash = mix_hash(r.hash, sealed_time);
  wipe(k);
  return r;
}

SessionKeys Handshake::make_response(const ReceivedInitiation& initiation, std::uint32_t local_index,
                                     std::span<std::uint8_t> message) {
  Hash chaining = initiation.chaining;
  Hash hash = initiation.hash;
  Key ephemeral_private = x25519_generate();
  const Key ephemeral_public = x25519_public(ephemeral_private);

  wire::store_type(message, wire::type_response);
  wire::store32(message, wire::response_sender, local_index);
  wire::store32(message, wire::response_receiver, initiation.remote_index);
  copy_key(ephemeral_public, message, wire::response_ephemeral);
  chaining = kdf1(chaining, ephemeral_public);
  hash = mix_hash(hash, ephemeral_public);

  Key dh{};
  // The initiator's ephemeral key passed the zero check in read_initiation, and our static key
  // against theirs was checked at construction.
  (void)x25519_shared(ephemeral_private, initiation.remote_ephemeral, dh);
  chaining = kdf1(chaining, dh);
  (void)x25519_shared(ephemeral_private, remote_public_, dh);
  chaining = kdf1(chaining, dh);
  wipe(dh);

  Hash tau{};
  Key k{};
  kdf3(chaining, preshared_, chaining, tau, k);
  hash = mix_hash(hash, tau);
  wipe(tau);
  auto sealed_empty = field<tag_size>(message, wire::response_empty);
  aead_seal(k, 0, {}, hash, sealed_empty);

  SessionKeys keys;
  keys.local_index = local_index;
  keys.remote_index = initiation.remote_index;
  split(chaining, false, keys);
  wipe(k);
  wipe(chaining);
  wipe(ephemeral_private);
  return keys;
}

std::expected<SessionKeys, Error> Handshake::read_response(std::span<const std::uint8_t> message) {
  if (!pending_ || wire::load32(message, wire::response_receiver) != pending_->local_index)
    return std::unexpected(Error::UnexpectedMessage);
  Hash chaining = pending_->chaining;
  Hash hash = pending_->hash;
  const Key remote_ephemeral = key_at(message, wire::response_ephemeral);
  chaining = kdf1(chaining, remote_ephemeral);
  hash = mix_hash(hash, remote_ephemeral);

  Key dh{};
  if (!x25519_shared(pending_->ephemeral_private, remote_ephemeral, dh))
    return std::unexpected(Error::InvalidPublicKey);
  chaining = kdf1(chaining, dh);
  (void)x25519_shared(local_private_, remote_ephemeral, dh);  // same point, already checked
  chaining = kdf1(chaining, dh);
  wipe(dh);

  Hash tau{};
  Key k{};
  kdf3(chaining, preshared_, chaining, tau, k);
  hash = mix_hash(hash, tau);
  wipe(tau);
  const Bytes sealed_empty = field<tag_size>(message, wire::response_empty);
  std::array<std::uint8_t, 1> nothing{};
  const bool ok = aead_open(k, 0, sealed_empty, hash, std::span<std::uint8_t>(nothing).first(0));
  wipe(k);
  if (!ok) return std::unexpected(Error::DecryptionFailed);

  SessionKeys keys;
  keys.local_index = pending_->local_index;
  keys.remote_index = wire::load32(message, wire::response_sender);
  split(chaining, true, keys);
  wipe(chaining);
  forget_pending();
  return keys;
}

}  // namespace tarnwick::wireguard

/*
 * Computes and checks the two MACs that end each handshake message, and seals and opens cookie
 * replies. Each side hashes a label with the receiver's public key to get a mac1 key and a cookie
 * key. The signer remembers its last mac1 and sender index, matches a reply against them, and
 * opens it with that mac1 as associated data; the cookie it yields keys mac2 for cookie_lifetime.
 * The checker derives each cookie from a random secret, renewed after cookie_lifetime, and the
 * sender's serialized address.
 */
#include "lib/wireguard/cookie.hpp"

#include "lib/wireguard/messages.hpp"

#include <algorithm>
#include <string_view>

namespace tarnwick::wireguard {
namespace {

constexpr std::string_view mac1_label = "mac1----";
constexpr std::string_view cookie_label = "cookie--";

Hash labelled_key(std::string_view label, const Key& public_key) {
  return blake2s({Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), public_key});
}

// mac1 covers everything before it; mac2 everything before it, mac1 included.
Bytes before_mac1(std::span<const std::uint8_t> message) {
  return message.first(message.size() - 2 * mac_size);
}
Bytes before_mac2(std::span<const std::uint8_t> message) { return message.first(message.size() - mac_size); }

Mac mac(Bytes key, Bytes input) {
  Mac out{};
  keyed_blake2s(key, input, out);
  return out;
}

}  // namespace

MacSigner::MacSigner(const Key& receiver_public)
    : mac1_key_(labelled_key(mac1_label, receiver_public)),
      cookie_key_(labelled_key(cookie_label, receiver_public)) {}

void MacSigner::sign(std::span<std::uint8_t> message, std::uint32_t index, TimePoint now) {
  const std::size_t mac1_at = message.size() - 2 * mac_size;
  const std::size_t mac2_at = message.size() - mac_size;
  const Mac mac1 = mac(mac1_key_, before_mac1(message));
  std::copy(mac1.begin(), mac1.end(), message.begin() + static_cast<std::ptrdiff_t>(mac1_at));
  Mac mac2{};
  // Without a fresh cookie, the mac2 bytes are written as zeros.
  if (has_fresh_cookie(now)) mac2 = mac(cookie_, before_mac2(message));
  std::copy(mac2.begin(), mac2.end(), message.begin() + static_cast<std::ptrdiff_t>(mac2_at));
  // Signing again replaces both, so only a reply to the newest signed message can be taken.
  last_mac1_ = mac1;
  last_index_ = index;
}

std::optional<Error> MacSigner::take_cookie_reply(std::span<const std::uint8_t> reply, TimePoint now) {
  // Refuses a reply before any decryption when nothing was signed, the last reply was already
  // taken, or the reply names another sender index.
  if (!last_mac1_ || wire::load32(reply, wire::cookie_receiver) != last_index_)
    return Error::UnexpectedMessage;
  XNonce nonce{};
  std::copy_n(reply.begin() + wire::cookie_nonce, nonce.size(), nonce.begin());
  Key key{};
  std::copy(cookie_key_.begin(), cookie_key_.end(), key.begin());
  Mac cookie{};
  if (!xaead_open(key, nonce, reply.subspan(wire::cookie_sealed, mac_size + tag_size), *last_mac1_, cookie))
    return Error::DecryptionFailed;
  cookie_ = cookie;
  cookie_received_ = now;
  // One reply per message: a second copy must not refresh the cookie's age.
  last_mac1_.reset();
  return std::nullopt;
}

bool MacSigner::has_fresh_cookie(TimePoint now) const {
  // For example, a cookie received at t is fresh through t + 119 s and stale from t + 120 s; a now
  // earlier than the receipt counts as stale too.
  return cookie_received_ && now >= *cookie_received_ && now - *cookie_received_ < cookie_lifetime;
}

MacChecker::MacChecker(const Key& local_public)
    : mac1_key_(labelled_key(mac1_label, local_public)),
      cookie_key_(labelled_key(cookie_label, local_public)) {}

bool MacChecker::mac1_valid(std::span<const std::uint8_t> message) const {
  const Mac expected = mac(mac1_key_, before_mac1(message));
  return equal_ct(expected, message.subspan(message.size() - 2 * mac_size, mac_size));
}

bool MacChecker::mac2_valid(std::span<const std::uint8_t> message, const Endpoint& source, TimePoint now) {
  const Mac cookie = cookie_for(source, now);
  const Mac expected = mac(cookie, before_mac2(message));
  return equal_ct(expected, message.subspan(message.size() - mac_size, mac_size));
}

Mac MacChecker::cookie_for(const Endpoint& source, TimePoint now) {
  // The secret is renewed on first use, when now precedes the secret's making, or once it is
  // cookie_lifetime old.
  if (!secret_made_ || now < *secret_made_ || now - *secret_made_ >= cookie_lifetime) {
    random_bytes(secret_);
    secret_made_ = now;
  }
  std::array<std::uint8_t, 18> address{};
  const std::size_t n = source.serialize(address);
  // Only the n bytes the endpoint wrote are hashed.
  return mac(secret_, Bytes(address).first(n));
}

void MacChecker::make_cookie_reply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                   const Endpoint& source, TimePoint now, std::span<std::uint8_t> reply) {
  wire::store_type(reply, wire::type_cookie);
  wire::store32(reply, wire::cookie_receiver, receiver);
  XNonce nonce{};
  random_bytes(nonce);
  std::copy(nonce.begin(), nonce.end(), reply.begin() + wire::cookie_nonce);
  const Mac cookie = cookie_for(source, now);
  Key key{};
  std::copy(cookie_key_.begin(), cookie_key_.end(), key.begin());
  // The message's own mac1 is the associated data, matching what take_cookie_reply opens with on
  // the sending side.
  xaead_seal(key, nonce, cookie, message.subspan(message.size() - 2 * mac_size, mac_size),
             reply.subspan(wire::cookie_sealed, mac_size + tag_size));
}

}  // namespace tarnwick::wireguard

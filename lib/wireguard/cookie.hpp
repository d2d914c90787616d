// The two MACs of handshake messages and the cookie replies that make mac2 meaningful.
//
// MacSigner is our side as sender: it knows the receiver's public key, adds mac1 always and mac2
// while it holds a fresh cookie from that receiver, and takes in cookie replies.
// MacChecker is our side as receiver: it checks both MACs and makes cookie replies under load.
#pragma once

#include "lib/wireguard/crypto.hpp"
#include "lib/wireguard/endpoint.hpp"
#include "lib/wireguard/errors.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick::wireguard {

using TimePoint = std::chrono::steady_clock::time_point;

// A cookie is good for two minutes after it was made; the maker changes its secret as often.
inline constexpr std::chrono::seconds cookie_lifetime{120};

class MacSigner {
 public:
  explicit MacSigner(const Key& receiver_public);

  // `message` ends with mac1 and mac2; both are written over the bytes before them.
  // `index` is our sender index in that message, which a cookie reply names.
  void sign(std::span<std::uint8_t> message, std::uint32_t index, TimePoint now);

  // Takes in a cookie reply (cookie_size bytes) to the last message signed.
  std::optional<Error> take_cookie_reply(std::span<const std::uint8_t> reply, TimePoint now);

  bool has_fresh_cookie(TimePoint now) const;

 private:
  Hash mac1_key_{};
  Hash cookie_key_{};
  std::optional<Mac> last_mac1_;
  std::uint32_t last_index_ = 0;
  Mac cookie_{};
  std::optional<TimePoint> cookie_received_;
};

class MacChecker {
 public:
  explicit MacChecker(const Key& local_public);

  bool mac1_valid(std::span<const std::uint8_t> message) const;
  bool mac2_valid(std::span<const std::uint8_t> message, const Endpoint& source, TimePoint now);

  // Fills `reply` (cookie_size bytes) for `message`, whose sender index is `receiver`.
  void make_cookie_reply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                         const Endpoint& source, TimePoint now, std::span<std::uint8_t> reply);

 private:
  Mac cookie_for(const Endpoint& source, TimePoint now);

  Hash mac1_key_{};
  Hash cookie_key_{};
  Key secret_{};
  std::optional<TimePoint> secret_made_;
};

}  // namespace tarnwick::wireguard

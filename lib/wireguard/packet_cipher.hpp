// The data-path AEAD: ChaCha20-Poly1305 with one key, set up once per session direction so that
// sealing and opening a packet allocate nothing. OpenSSL's implementation is used here because it
// measured about twice as fast as libsodium's on 1420-byte packets (bench/wireguard).
#pragma once

#include "lib/wireguard/crypto.hpp"

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnwick::wireguard {

class PacketCipher {
 public:
  PacketCipher() = default;
  explicit PacketCipher(const Key& key);
  PacketCipher(PacketCipher&& other) noexcept;
  PacketCipher& operator=(PacketCipher&& other) noexcept;
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;
  ~PacketCipher();

  bool valid() const { return ctx_ != nullptr; }

  // Encrypts `plain` followed by `padding` zero bytes into `out` and writes the tag right after
  // them: out needs plain.size() + padding + tag_size bytes. `plain` may lie at `out` itself (in
  // place) or anywhere that does not overlap the rest of `out`, so a packet is sealed from where
  // it lies, read once.
  bool seal(std::uint64_t counter, Bytes plain, std::size_t padding, std::uint8_t* out);
  // Decrypts `sealed` (ciphertext + tag) into `out`, which needs sealed.size() - tag_size bytes.
  bool open(std::uint64_t counter, Bytes sealed, std::uint8_t* out);

 private:
  void release();

  EVP_CIPHER_CTX* ctx_ = nullptr;  // keyed once; each call sets nonce and direction
};

}  // namespace tarnwick::wireguard

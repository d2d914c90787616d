// The primitives of the protocol: BLAKE2s hashing and MACs, the HMAC-based key derivation,
// X25519 and the two AEADs. Everything works on fixed-size arrays so no call allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace tarnwick::wireguard {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t hash_size = 32;
inline constexpr std::size_t mac_size = 16;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t xnonce_size = 24;

using Key = std::array<std::uint8_t, key_size>;
using Hash = std::array<std::uint8_t, hash_size>;
using Mac = std::array<std::uint8_t, mac_size>;
using XNonce = std::array<std::uint8_t, xnonce_size>;
using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Makes sure both crypto libraries are ready; cheap after the first call.
bool crypto_ready();

// BLAKE2s-256 of the concatenation of the given parts.
Hash blake2s(std::initializer_list<Bytes> parts);
// BLAKE2s keyed with `key` (1 to 32 bytes), output of `out.size()` bytes (1 to 32).
void keyed_blake2s(Bytes key, Bytes input, MutableBytes out);
// HMAC over BLAKE2s-256 (block size 64).
Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts);
// The key derivation of the handshake: n outputs (1..3) from chaining key and input.
void kdf(const Hash& chaining_key, Bytes input, std::span<Hash> outputs);

// X25519. `shared` fails (false) on an all-zero result, i.e. a low-order point.
Key x25519_public(const Key& private_key);
bool x25519_shared(const Key& private_key, const Key& public_key, Key& shared);
// A fresh clamped private key.
Key x25519_generate();

// ChaCha20-Poly1305 (IETF, 96-bit nonce of four zero bytes and a little-endian counter).
// `out` holds the ciphertext followed by the tag; it may be the same memory as `plain`.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutableBytes out);
// `out` receives plaintext of `sealed.size() - tag_size` bytes; false on a bad tag.
bool aead_open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutableBytes out);

// XChaCha20-Poly1305, used only for cookie replies.
void xaead_seal(const Key& key, const XNonce& nonce, Bytes plain, Bytes ad, MutableBytes out);
bool xaead_open(const Key& key, const XNonce& nonce, Bytes sealed, Bytes ad, MutableBytes out);

void random_bytes(MutableBytes out);
std::uint32_t random_u32();
// Compares in time independent of the contents.
bool equal_ct(Bytes a, Bytes b);
// Overwrites memory in a way the compiler keeps.
void wipe(MutableBytes bytes);

}  // namespace tarnwick::wireguard

#include "lib/wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace tarnwick::wireguard {
namespace {

// OpenSSL's algorithm objects are fetched once; fetching per call costs a lock and a lookup.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  EVP_MAC* hmac = nullptr;
  bool sodium = false;

  Algorithms() {
    sodium = sodium_init() >= 0;
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  }
  ~Algorithms() {
    EVP_MD_free(blake2s);
    EVP_MAC_free(blake2s_mac);
    EVP_MAC_free(hmac);
  }
  bool ok() const { return sodium && blake2s && blake2s_mac && hmac; }
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

// The handshake cannot go on without its primitives; a library that cannot provide them is a
// broken installation, not a condition to recover from.
[[noreturn]] void missing_primitive() { std::abort(); }

void run_mac(EVP_MAC* mac, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
             MutableBytes out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) missing_primitive();
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (Bytes part : parts) ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  std::size_t written = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) missing_primitive();
}

std::array<std::uint8_t, 12> ietf_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

bool crypto_ready() { return algorithms().ok(); }

Hash blake2s(std::initializer_list<Bytes> parts) {
  const Algorithms& algs = algorithms();
  if (!algs.ok()) missing_primitive();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) missing_primitive();
  bool ok = EVP_DigestInit_ex2(ctx, algs.blake2s, nullptr) == 1;
  for (Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  Hash out{};
  unsigned int written = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &written) == 1 && written == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) missing_primitive();
  return out;
}

void keyed_blake2s(Bytes key, Bytes input, MutableBytes out) {
  const Algorithms& algs = algorithms();
  if (!algs.ok()) missing_primitive();
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
  run_mac(algs.blake2s_mac, params, key, {input}, out);
}

Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) {
  const Algorithms& algs = algorithms();
  if (!algs.ok()) missing_primitive();
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  Hash out{};
  run_mac(algs.hmac, params, key, parts, out);
  return out;
}

void kdf(const Hash& chaining_key, Bytes input, std::span<Hash> outputs) {
  Hash prk = hmac_blake2s(chaining_key, {input});
  std::uint8_t index = 1;
  Hash previous{};
  for (std::size_t i = 0; i < outputs.size(); ++i, ++index) {
    const std::uint8_t counter[1] = {index};
    previous = i == 0 ? hmac_blake2s(prk, {Bytes(counter)}) : hmac_blake2s(prk, {previous, Bytes(counter)});
    outputs[i] = previous;
  }
  wipe(prk);
  wipe(previous);
}

Key x25519_public(const Key& private_key) {
  if (!algorithms().ok()) missing_primitive();
  Key out{};
  crypto_scalarmult_curve25519_base(out.data(), private_key.data());
  return out;
}

bool x25519_shared(const Key& private_key, const Key& public_key, Key& shared) {
  if (!algorithms().ok()) missing_primitive();
  // libsodium refuses an all-zero result, which a low-order public key produces.
  return crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) == 0;
}

Key x25519_generate() {
  Key key{};
  random_bytes(key);
  key[0] &= 248;
  key[31] &= 127;
  key[31] |= 64;
  return key;
}

void aead_seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutableBytes out) {
  if (!algorithms().ok() || out.size() < plain.size() + tag_size) missing_primitive();
  auto nonce = ietf_nonce(counter);
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), &tag_len,
                                                     plain.data(), plain.size(), ad.data(), ad.size(),
                                                     nullptr, nonce.data(), key.data());
}

bool aead_open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutableBytes out) {
  if (!algorithms().ok()) missing_primitive();
  if (sealed.size() < tag_size || out.size() < sealed.size() - tag_size) return false;
  auto nonce = ietf_nonce(counter);
  const std::size_t plain_len = sealed.size() - tag_size;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), plain_len,
                                                            sealed.data() + plain_len, ad.data(), ad.size(),
                                                            nonce.data(), key.data()) == 0;
}

void xaead_seal(const Key& key, const XNonce& nonce, Bytes plain, Bytes ad, MutableBytes out) {
  if (!algorithms().ok() || out.size() < plain.size() + tag_size) missing_primitive();
  unsigned long long tag_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), &tag_len,
                                                      plain.data(), plain.size(), ad.data(), ad.size(),
                                                      nullptr, nonce.data(), key.data());
}

bool xaead_open(const Key& key, const XNonce& nonce, Bytes sealed, Bytes ad, MutableBytes out) {
  if (!algorithms().ok()) missing_primitive();
  if (sealed.size() < tag_size || out.size() < sealed.size() - tag_size) return false;
  const std::size_t plain_len = sealed.size() - tag_size;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), plain_len,
                                                             sealed.data() + plain_len, ad.data(), ad.size(),
                                                             nonce.data(), key.data()) == 0;
}

void random_bytes(MutableBytes out) {
  if (!algorithms().ok()) missing_primitive();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t random_u32() {
  if (!algorithms().ok()) missing_primitive();
  return randombytes_random();
}

bool equal_ct(Bytes a, Bytes b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

void wipe(MutableBytes bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace tarnwick::wireguard

#include "lib/wireguard/packet_cipher.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace tarnwick::wireguard {
namespace {

const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i)
    nonce[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

PacketCipher::PacketCipher(const Key& key) {
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr) return;
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ != nullptr && EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, 1, nullptr) != 1) release();
}

PacketCipher::PacketCipher(PacketCipher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

PacketCipher& PacketCipher::operator=(PacketCipher&& other) noexcept {
  if (this != &other) {
    release();
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

PacketCipher::~PacketCipher() { release(); }

void PacketCipher::release() {
  // Freeing the context cleanses its key schedule.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

bool PacketCipher::seal(std::uint64_t counter, Bytes plain, std::size_t padding, std::uint8_t* out) {
  if (ctx_ == nullptr || plain.size() > INT_MAX || padding > INT_MAX - plain.size()) return false;
  const auto nonce = nonce_of(counter);
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
  int len = 0;
  if (!plain.empty() && EVP_CipherUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size())) != 1)
    return false;
  std::uint8_t* const pad = out + plain.size();
  int pad_len = 0;
  if (padding > 0) {
    std::memset(pad, 0, padding);
    if (EVP_CipherUpdate(ctx_, pad, &pad_len, pad, static_cast<int>(padding)) != 1) return false;
  }
  std::uint8_t* const end = out + plain.size() + padding;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx_, end, &tail) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size), end) == 1;
}

bool PacketCipher::open(std::uint64_t counter, Bytes sealed, std::uint8_t* out) {
  if (ctx_ == nullptr || sealed.size() < tag_size || sealed.size() > INT_MAX) return false;
  const std::size_t plain_len = sealed.size() - tag_size;
  const auto nonce = nonce_of(counter);
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, nullptr) != 1) return false;
  std::array<std::uint8_t, tag_size> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(plain_len), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1)
    return false;
  int len = 0;
  if (plain_len > 0 && EVP_CipherUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(plain_len)) != 1)
    return false;
  int tail = 0;
  return EVP_CipherFinal_ex(ctx_, out + len, &tail) == 1;
}

}  // namespace tarnwick::wireguard

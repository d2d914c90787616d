#include "platform/dpapi/dpapi.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/files/files.hpp"
#include "platform/random/random.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[4] = {'T', 'W', 'P', '1'};
constexpr std::size_t kHeader = sizeof kMagic + 4;  // magic, then the uid (little endian)
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKey = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// Wiped when it goes out of scope, so the key does not linger in freed memory.
struct Key {
  std::array<unsigned char, kKey> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<fs::path> key_path(const Places& places, std::string_view product) {
  if (!places.data_home) return std::nullopt;
  return *places.data_home / product / "protect.key";
}

// Reads the key file, accepting it only as this user's private regular file of the right size.
bool read_key(const fs::path& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKey);
  if (ok) ok = ::read(fd, key.bytes.data(), kKey) == static_cast<ssize_t>(kKey);
  ::close(fd);
  return ok;
}

// Writes a fresh key beside the final name and links it into place, so a concurrent first use
// either wins the link or reads the winner's complete key, never a half-written file.
bool create_key(const fs::path& path) {
  if (!make_folders(path.parent_path(), 0700)) return false;
  Key fresh;
  if (!random_bytes(std::as_writable_bytes(std::span(fresh.bytes)))) return false;
  std::array<std::byte, 8> tag{};
  if (!random_bytes(tag)) return false;
  std::string suffix;
  for (auto b : tag) suffix += "0123456789abcdef"[static_cast<unsigned>(b) & 15];
  const fs::path temp = path.parent_path() / (".protect.key." + suffix);
  auto file = open_at(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!file) return false;
  bool ok = ::write(file->get(), fresh.bytes.data(), kKey) == static_cast<ssize_t>(kKey) &&
            ::fsync(file->get()) == 0;
  file->close();
  if (ok) ok = ::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(temp.c_str());
  return ok;
}

bool load_key(const Places& places, std::string_view product, Key& key, bool create) {
  auto path = key_path(places, product);
  if (!path) return false;
  if (read_key(*path, key)) return true;
  return create && create_key(*path) && read_key(*path, key);
}

void header_for(unsigned char* out, std::uint32_t uid) {
  std::memcpy(out, kMagic, sizeof kMagic);
  for (int i = 0; i < 4; ++i) out[sizeof kMagic + i] = static_cast<unsigned char>(uid >> (8 * i));
}

}  // namespace

std::expected<std::string, std::string> dpapi_protect(const Places& places, std::string_view product,
                                                      std::string_view plain) {
  const std::string failure = "échec chiffrement DPAPI";
  Key key;
  if (!sodium_ready() || !load_key(places, product, key, true)) return std::unexpected(failure);
  std::string blob(kHeader + kNonce + plain.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  header_for(out, static_cast<std::uint32_t>(::geteuid()));
  if (!random_bytes(std::as_writable_bytes(std::span(out + kHeader, kNonce)))) {
    return std::unexpected(failure);
  }
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kHeader + kNonce, &written, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      out, kHeader, nullptr, out + kHeader, key.bytes.data());
  return blob;
}

std::expected<std::string, UnprotectFault> dpapi_unprotect_with_fault(const Places& places,
                                                                      std::string_view product,
                                                                      std::string_view blob) {
  const auto not_ours = std::unexpected(UnprotectFault::not_this_users);
  if (blob.size() < kHeader + kNonce + kTag) return not_ours;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  unsigned char expected[kHeader];
  header_for(expected, static_cast<std::uint32_t>(::geteuid()));
  if (std::memcmp(in, expected, kHeader) != 0) return not_ours;
  // Unprotecting never makes a key: a fresh one could not open what the lost one protected.
  Key key;
  if (!sodium_ready() || !load_key(places, product, key, false))
    return std::unexpected(UnprotectFault::key_unreadable);
  std::string plain(blob.size() - kHeader - kNonce - kTag, '\0');
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr, in + kHeader + kNonce,
          blob.size() - kHeader - kNonce, in, kHeader, in + kHeader, key.bytes.data()) != 0) {
    sodium_memzero(plain.data(), plain.size());
    return not_ours;
  }
  plain.resize(static_cast<std::size_t>(length));
  return plain;
}

std::string unprotect_failure_text(UnprotectFault) { return "échec déchiffrement DPAPI"; }

std::expected<std::string, std::string> dpapi_unprotect(const Places& places, std::string_view product,
                                                        std::string_view blob) {
  auto plain = dpapi_unprotect_with_fault(places, product, blob);
  if (!plain) return std::unexpected(unprotect_failure_text(plain.error()));
  return std::move(*plain);
}

}  // namespace tarnwick::platform

/*
 * Reads minisign public-key and signature files and checks signatures with libsodium. The readers
 * split a file into an exact number of lines, decode each base64 line to a fixed size and copy its
 * fields from fixed offsets. The _base64 variants first decode a whole file. Each verifier first
 * calls check_key_id, which also starts libsodium, then checks the signature over the content or
 * its BLAKE2b-512 hash, and finishes with check_global over the trusted comment. The streamed
 * legacy path does Ed25519 by hand, so the file is never held in memory.
 */
#include "lib/updater/minisign.hpp"

#include "lib/text/base64.hpp"
#include "platform/errors/os_error.hpp"
#include "platform/files/descriptor.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The function-local static runs sodium_init once, even when first calls race. Both a fresh
  // start and a repeated one count as ready, and a failure is remembered, not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's lines without their line ends ("\n" or "\r\n"); the last line may lack one, and
// nothing may follow the `count` lines a file of this kind has.
std::expected<std::vector<std::string_view>, std::string> split_lines(std::string_view text,
                                                                      std::size_t count) {
  std::vector<std::string_view> lines;
  // The loop stops after count lines, so anything left over is extra text. "a\nb" and "a\nb\n"
  // both give two lines, while "a\nb\n\n" leaves "\n" and fails. Only one '\r' is dropped per
  // line.
  while (!text.empty() && lines.size() < count) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  if (lines.size() < count) return std::unexpected(std::string("fichier incomplet"));
  if (!text.empty()) return std::unexpected(std::string("texte en trop après la dernière ligne"));
  return lines;
}

// Strict base64 (the standard alphabet with padding, nothing ignored); nullopt when the text is
// not base64 or does not decode to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size) {
  auto bytes = text::decode_base64(text);
  // Fixing the size lets callers copy fields at constant offsets without further bounds checks.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

// A whole file given as base64: its bytes, or nullopt.
std::optional<std::string> decode_file(std::string_view text) {
  const auto bytes = text::decode_base64(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool starts_with(std::string_view line, std::string_view prefix) {
  // substr clamps to the line's length, so a line shorter than the prefix simply does not match.
  return line.substr(0, prefix.size()) == prefix;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
  // The caller guarantees N readable bytes at from; every use here copies within a buffer whose
  // size was checked.
  std::copy(from, from + N, to.begin());
}

std::expected<void, std::string> check_global(const PublicKey& key, const Signature& signature) {
  // The global signature covers the 64 signature bytes followed directly by the trusted comment's
  // bytes, so changing either breaks it.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("commentaire de confiance non signé par la clé"));
  }
  return {};
}

std::expected<void, std::string> check_signed(const PublicKey& key, const Signature& signature,
                                              const std::uint8_t* message, std::size_t size) {
  // A bad content signature is reported before the global one is tried.
  if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0) {
    return std::unexpected(std::string("signature invalide"));
  }
  return check_global(key, signature);
}

// Ed25519 verification with the message streamed: h = SHA-512(R || A || message) reduced, and
// the signature holds when [S]B - [h]A encodes to R. libsodium's one-shot check wants the whole
// message in memory; these are its refusals, in its own group operations: S must be below the
// group order (else one signature would have many encodings), R and A valid points of the prime
// order group (a key or R of small order would let one signature fit many messages).
crypto_hash_sha512_state legacy_hash_start(const PublicKey& key, const Signature& signature) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  // R is the first 32 bytes of the signature and A is the public key. The caller then feeds the
  // message, and legacy_signature_holds finishes the hash.
  crypto_hash_sha512_update(&state, signature.signature.data(), 32);
  crypto_hash_sha512_update(&state, key.key.data(), key.key.size());
  return state;
}

bool scalar_is_canonical(const std::uint8_t* s) {
  // S is zero-extended to 64 bytes and reduced modulo the group order. It comes back unchanged
  // exactly when it was already below that order.
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  std::copy(s, s + crypto_core_ed25519_SCALARBYTES, wide.begin());
  std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES> reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  return std::equal(reduced.begin(), reduced.end(), s);
}

bool legacy_signature_holds(const PublicKey& key, const Signature& signature,
                            crypto_hash_sha512_state& message_hash) {
  const std::uint8_t* r = signature.signature.data();
  const std::uint8_t* s = r + 32;
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
  // Finalizing consumes the state, so one streamed hash serves one check only.
  crypto_hash_sha512_final(&message_hash, digest.data());
  std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES> h{};
  crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
  if (!scalar_is_canonical(s) || crypto_core_ed25519_is_valid_point(r) != 1 ||
      crypto_core_ed25519_is_valid_point(key.key.data()) != 1) {
    return false;
  }
  std::array<std::uint8_t, crypto_core_ed25519_BYTES> sb{}, ha{}, expected_r{};
  // The noclamp forms use S and h as given, which verification needs; any nonzero return refuses
  // the signature.
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), key.key.data()) != 0 ||
      crypto_core_ed25519_sub(expected_r.data(), sb.data(), ha.data()) != 0) {
    return false;
  }
  // sodium_memcmp compares in constant time.
  return sodium_memcmp(expected_r.data(), r, expected_r.size()) == 0;
}

std::expected<void, std::string> check_streamed_legacy(const PublicKey& key, const Signature& signature,
                                                       crypto_hash_sha512_state& message_hash) {
  if (!legacy_signature_holds(key, signature, message_hash)) {
    return std::unexpected(std::string("signature invalide"));
  }
  return check_global(key, signature);
}

std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium indisponible"));
  // This runs before any hashing, so a signature made by another key is refused without reading
  // the content. libsodium readiness is checked here because the readers use none of it.
  if (signature.key_id != key.id) return std::unexpected(std::string("signature faite par une autre clé"));
  return {};
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view file_text) {
  auto fail = [](std::string cause) { return std::unexpected("clé publique : " + cause); };
  auto lines = split_lines(file_text, 2);
  if (!lines) return fail(lines.error());
  if (!starts_with((*lines)[0], kUntrusted)) return fail("commentaire non fiable manquant");
  // The 42 bytes are the two algorithm letters, the 8-byte key id at offset 2 and the 32-byte key
  // at offset 10.
  auto bytes = decode_exact((*lines)[1], 42);
  if (!bytes) return fail("ligne de clé illisible");
  // Only "Ed" is accepted for a key, because both signature forms verify with the same Ed25519
  // key.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("algorithme non pris en charge");
  PublicKey key;
  copy_into(key.id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64) {
  auto text = decode_file(base64);
  if (!text) return std::unexpected(std::string("clé publique : base64 invalide"));
  return read_public_key(*text);
}

std::expected<Signature, std::string> read_signature(std::string_view file_text) {
  auto fail = [](std::string cause) { return std::unexpected("signature : " + cause); };
  auto lines = split_lines(file_text, 4);
  if (!lines) return fail(lines.error());
  if (!starts_with((*lines)[0], kUntrusted)) return fail("commentaire non fiable manquant");
  // The 74 bytes are the two algorithm letters, the 8-byte key id at offset 2 and the 64-byte
  // signature at offset 10.
  auto bytes = decode_exact((*lines)[1], 74);
  if (!bytes) return fail("ligne de signature illisible");
  Signature signature;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.form = SignatureForm::prehashed;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.form = SignatureForm::legacy;
  } else {
    return fail("algorithme non pris en charge");
  }
  copy_into(signature.key_id, bytes->data() + 2);
  copy_into(signature.signature, bytes->data() + 10);
  if (!starts_with((*lines)[2], kTrusted)) return fail("commentaire de confiance manquant");
  // Kept exactly as written after the prefix, with the line end already removed, because these
  // bytes are what check_global verifies.
  signature.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  auto global = decode_exact((*lines)[3], 64);
  if (!global) return fail("signature globale illisible");
  copy_into(signature.global_signature, global->data());
  return signature;
}

std::expected<Signature, std::string> read_signature_base64(std::string_view base64) {
  auto text = decode_file(base64);
  if (!text) return std::unexpected(std::string("signature : base64 invalide"));
  return read_signature(*text);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view content) {
  if (auto id = check_key_id(key, signature); !id) return id;
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
  // The legacy form signs the content itself, so libsodium's one-shot check takes it whole.
  if (signature.form == SignatureForm::legacy) return check_signed(key, signature, data, content.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  // The unkeyed BLAKE2b hash at its 64-byte maximum is the message the prehashed form signs.
  crypto_generichash(hash.data(), hash.size(), data, content.size(), nullptr, 0);
  return check_signed(key, signature, hash.data(), hash.size());
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file) {
  if (auto id = check_key_id(key, signature); !id) return id;
  // Close-on-exec keeps this descriptor out of any program that is executed later, and errno holds
  // the open's failure.
  const platform::Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected("lecture du paquet : " + platform::system_error_text(errno));
  return verify_descriptor(key, signature, in.get());
}

std::expected<void, std::string> verify_descriptor(const PublicKey& key, const Signature& signature,
                                                   int file) {
  // Checked here as well as in verify_file, since this entry can also be called on its own.
  if (auto id = check_key_id(key, signature); !id) return id;
  // Both forms are checked as the file streams by, so what the file holds is never held in
  // memory, whatever its size: the prehashed form signs its BLAKE2b-512 hash, the legacy form is
  // Ed25519 over the content itself, whose one pass over the message is a SHA-512 hash.
  const bool legacy = signature.form == SignatureForm::legacy;
  // Only the state of the signature's form is initialized and used.
  crypto_generichash_state prehash;
  crypto_hash_sha512_state legacy_hash;
  if (legacy) {
    // For the legacy form, the hash is seeded with R and A before any content, the order Ed25519
    // hashes them.
    legacy_hash = legacy_hash_start(key, signature);
  } else {
    crypto_generichash_init(&prehash, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  // The buffer is fixed at 64 KiB, so memory stays the same whatever the file's size.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (off_t offset = 0;;) {
    // pread at an explicit offset starts from byte 0 and leaves the descriptor's own offset
    // untouched. An interrupted read is retried, and 0 marks the end.
    const ssize_t n = ::pread(file, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("lecture du paquet : " + platform::system_error_text(errno));
    if (n == 0) break;
    offset += n;
    const auto size = static_cast<std::size_t>(n);
    if (legacy) {
      crypto_hash_sha512_update(&legacy_hash, buffer.data(), size);
    } else {
      crypto_generichash_update(&prehash, buffer.data(), size);
    }
  }
  if (legacy) return check_streamed_legacy(key, signature, legacy_hash);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&prehash, hash.data(), hash.size());
  // As in verify's prehashed path, the 64-byte hash is the signed message, and the global
  // signature is checked after it.
  return check_signed(key, signature, hash.data(), hash.size());
}

}  // namespace tarnwick::updater

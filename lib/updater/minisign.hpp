#pragma once
// minisign's public-key and signature files, read strictly, and the check of a signature with
// libsodium: Ed25519 over the BLAKE2b-512 hash of the file ("ED", the prehashed form minisign
// writes by default) or over the file itself ("Ed", the legacy form), and the global signature
// over the signature followed by the trusted comment, which must verify as well.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureForm { prehashed, legacy };

struct Signature {
  SignatureForm form = SignatureForm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file: its untrusted comment line, then the base64 of "Ed", the key id and the key.
std::expected<PublicKey, std::string> read_public_key(std::string_view file_text);
// The same file given as one base64 text (the form the build setting holds).
std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64);

// A signature file: untrusted comment, signature line, trusted comment, global signature line.
std::expected<Signature, std::string> read_signature(std::string_view file_text);
// The same file given as one base64 text (the form the update manifest carries).
std::expected<Signature, std::string> read_signature_base64(std::string_view base64);

// Succeeds only when `signature` is `key`'s signature of `content` and of its trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view content);
// The same for a file's content, read from `file`; neither form holds it in memory, so a
// signature of either form costs the same whatever the file's size.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file);
// The same for the content of the open file `file`, read from its start whatever its offset.
std::expected<void, std::string> verify_descriptor(const PublicKey& key, const Signature& signature,
                                                   int file);

}  // namespace tarnwick::updater

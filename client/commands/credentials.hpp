#pragma once
// The saved sign-in: %APPDATA%\Tarnwick\credentials.bin (in the places handed in, its protection
// under the key of their data folder) holds the data-protection blob of the
// compact JSON object {"email":...,"password":...}, and nothing else.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/commands/result.hpp"
#include "lib/json/record.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::commands {

// The longest e-mail address, and the longest password, that is saved or read back, in bytes:
// far beyond any real address (254) or password, and small enough that the saved file, every
// character escaped, stays within what a profile file may be when it is read back.
inline constexpr std::size_t kMaxCredentialText = 4096;

struct Credentials {
  std::string email;
  std::string password;
};

// What credentials.bin holds: each member when the saved object has it as a text.
struct SavedCredentials {
  std::optional<std::string> email;
  std::optional<std::string> password;
};

// Why the saved credentials could not be had: the file could not be read (`unreadable`, with the
// system's text), or another step failed with the text the page gets.
struct CredentialsFault {
  bool unreadable = false;
  std::string text;
};

// The one reader of credentials.bin: read, unprotected and parsed. Fails with the path's texts,
// the read's text (unreadable), "échec déchiffrement DPAPI" or "credentials : {}", the latter
// also for a text longer than kMaxCredentialText.
std::expected<SavedCredentials, CredentialsFault> read_credentials(const platform::Places& places);

// The path of credentials.bin, creating its folder. Fails with "dossier APPDATA introuvable" or
// "création dossier credentials : {}".
std::expected<std::filesystem::path, std::string> credentials_path(const platform::Places& places);

// Protects and writes the two texts as given; answers true. Fails with "écriture credentials : {}"
// for a text longer than kMaxCredentialText (nothing is written), "échec chiffrement DPAPI", the
// path's texts, or "écriture credentials : {}" with the system's text.
CommandResult credentials_save(const platform::Places& places, std::string_view email,
                               std::string_view password);

// The saved Credentials, or null when no non-empty e-mail address can be taken from the file.
// Fails with the path's texts, "aucun credential", "échec déchiffrement DPAPI" or "credentials : {}".
CommandResult credentials_get(const platform::Places& places);

// Whether anything exists at the path; never fails (false when the path cannot be had).
CommandResult credentials_saved(const platform::Places& places);

// Removes the file, ignoring every failure; always answers false.
CommandResult credentials_clear(const platform::Places& places);

}  // namespace tarnwick::commands

namespace tarnwick::json {

template <>
struct Record<commands::Credentials> {
  using T = commands::Credentials;
  static constexpr std::string_view name = "Credentials";
  static constexpr auto fields = std::tuple{field("email", &T::email), field("password", &T::password)};
};

// Whatever the file holds is read; only a file that is not one JSON value is refused.
template <>
struct Record<commands::SavedCredentials> {
  using T = commands::SavedCredentials;
  static constexpr std::string_view name = "SavedCredentials";
  static constexpr bool lenient = true;
  static constexpr auto fields = std::tuple{field("email", &T::email), field("password", &T::password)};
};

}  // namespace tarnwick::json

/*
 * Saves the sign-in as a protected blob in the client's profile folder and reads it back. Saving
 * bounds both texts, writes the JSON object, protects it and replaces the file. Reading undoes
 * each step and applies the same bound, so a file this code writes always passes it.
 * credentials_get, credentials_saved and credentials_clear build on credentials_path and
 * read_credentials, and turn their faults into the page's answers.
 */
#include "client/commands/credentials.hpp"

#include <optional>
#include <system_error>

#include "client/commands/profile_file.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/files/files.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::commands {
namespace {

// The fault is never marked unreadable, so credentials_get passes its text to the page instead of
// answering "aucun credential".
CredentialsFault step_failed(std::string text) { return {false, std::move(text)}; }

// JSON escapes a byte in at most six ("\u0001"); the object's frame and the protection's own
// bytes take far less than the rest.
static_assert(2 * 6 * kMaxCredentialText + 1024 <= platform::kMaxProfileFile,
              "every file that a save writes can be read back");

// Why a text cannot be saved or taken from the file, or nothing when it is within the bound.
std::optional<std::string> over_bound(std::string_view email, std::string_view password) {
  // The e-mail is checked first, so when both texts are too long only the address is named.
  const char* const longer = email.size() > kMaxCredentialText      ? "adresse e-mail"
                             : password.size() > kMaxCredentialText ? "mot de passe"
                                                                    : nullptr;
  if (longer == nullptr) return std::nullopt;
  return std::string(longer) + " de plus de " + std::to_string(kMaxCredentialText) + " octets";
}

}  // namespace

std::expected<std::filesystem::path, std::string> credentials_path(const platform::Places& places) {
  return profile_file(places, "credentials.bin", "credentials");
}

std::expected<SavedCredentials, CredentialsFault> read_credentials(const platform::Places& places) {
  const auto path = credentials_path(places);
  if (!path) return std::unexpected(step_failed(path.error()));
  const auto blob = read_whole(*path);
  // Only a failed read is marked unreadable; every later failure keeps its own text.
  if (!blob) return std::unexpected(CredentialsFault{true, blob.error()});
  const auto plain = platform::dpapi_unprotect(places, profile::kProductName, *blob);
  if (!plain) return std::unexpected(step_failed(plain.error()));
  auto saved = json::read<SavedCredentials>(*plain);
  if (!saved) return std::unexpected(step_failed("credentials : " + saved.error()));
  // The lenient record takes texts of any length, so the bound is applied here as well. A missing
  // member counts as empty and passes.
  if (auto over = over_bound(saved->email.value_or(""), saved->password.value_or(""))) {
    return std::unexpected(step_failed("credentials : " + *over));
  }
  return std::move(*saved);
}

CommandResult credentials_save(const platform::Places& places, std::string_view email,
                               std::string_view password) {
  // The bound is checked before protection and before credentials_path creates the folder, so a
  // refused save touches nothing on disk.
  if (auto over = over_bound(email, password)) return std::unexpected("écriture credentials : " + *over);
  const std::string plain = json::write(Credentials{std::string(email), std::string(password)});
  const auto blob = platform::dpapi_protect(places, profile::kProductName, plain);
  if (!blob) return std::unexpected(blob.error());
  const auto path = credentials_path(places);
  if (!path) return std::unexpected(path.error());
  if (auto written = write_whole(*path, *blob); !written) {
    return std::unexpected("écriture credentials : " + written.error());
  }
  return std::string("true");
}

CommandResult credentials_get(const platform::Places& places) {
  auto saved = read_credentials(places);
  if (!saved) {
    CredentialsFault& fault = saved.error();
    return std::unexpected(fault.unreadable ? std::string("aucun credential") : std::move(fault.text));
  }
  Credentials found{saved->email.value_or(""), saved->password.value_or("")};
  // An empty or missing address answers null even when a password was saved.
  if (found.email.empty()) return std::string("null");
  return json::write(found);
}

CommandResult credentials_saved(const platform::Places& places) {
  const auto path = credentials_path(places);
  if (!path) return std::string("false");
  // The error code is not read: a failed look yields a status that exists() reports as false.
  std::error_code ec;
  // Anything at the path counts, even a dangling link; the content is not looked at.
  const bool present = std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
  return std::string(present ? "true" : "false");
}

CommandResult credentials_clear(const platform::Places& places) {
  if (const auto path = credentials_path(places)) {
    std::error_code ignored;
    // Every removal failure is swallowed, including a file that was never there.
    std::filesystem::remove(*path, ignored);
  }
  return std::string("false");
}

}  // namespace tarnwick::commands

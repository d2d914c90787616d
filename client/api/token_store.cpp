#include "client/api/token_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "lib/text/utf8.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/errors/os_error.hpp"
#include "platform/files/files.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;

// The longest clear-text token taken from an older version. The tokens the API issues are far
// shorter; a bearer header of this size still fits the 8 KiB header line that common HTTP servers
// accept, so anything longer was never one of ours.
constexpr std::size_t kMaxClearTextToken = 4096;

// What an older version can have written: a token as the API issues it, visible ASCII only.
// Another user's blob, a damaged or half-written one, or one under another key is not that.
bool is_issued_form(std::string_view token) {
  if (token.empty() || token.size() > kMaxClearTextToken) return false;
  for (const char c : token) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, std::string> auth_token_path(const platform::Places& places) {
  auto path = profile::client_file(places, "auth_token");
  if (path) return std::move(*path);
  if (path.error().appdata_missing) return std::unexpected(std::string("APPDATA introuvable"));
  return std::unexpected("dossier : " + platform::system_error_text(path.error().folder_error));
}

std::expected<std::string, std::string> load_auth_token(const platform::Places& places) {
  const auto path = auth_token_path(places);
  if (!path) return std::unexpected(path.error());
  const auto content = platform::read_own_file(*path, ::geteuid());
  if (!content) return std::unexpected("jeton absent : " + platform::system_error_text(content.error()));
  const std::string& bytes = *content;

  auto plain = platform::dpapi_unprotect_with_fault(places, profile::kProductName, bytes);
  if (plain) {
    if (auto fault = text::utf8_fault(*plain)) return std::unexpected("jeton invalide : " + *fault);
    return std::move(*plain);
  }
  // A blob of this user whose key cannot be read now is still the token: a later read opens it.
  if (plain.error() == platform::UnprotectFault::key_unreadable) {
    return std::unexpected(platform::unprotect_failure_text(plain.error()));
  }

  // Not a blob of this user: the clear-text token of an older version, migrated once.
  const std::string text = tarnwick::text::decode_lossy(bytes);
  const std::string token(tarnwick::text::trim_unicode_space(text));
  if (token.empty()) return std::unexpected(std::string("jeton invalide"));
  if (!is_issued_form(token)) {
    // Sent, it would fail every request, sign-in included; removed, the saved credentials sign
    // the user in again.
    std::error_code ignored;
    fs::remove(*path, ignored);
    return std::unexpected(std::string("jeton invalide"));
  }
  // When re-saving fails the clear text stays, and the next read migrates it again.
  (void)save_auth_token(places, token);
  return token;
}

std::expected<void, std::string> save_auth_token(const platform::Places& places, std::string_view token) {
  // Protection first, so that the folder is only made once there is a blob to put in it.
  const auto blob = platform::dpapi_protect(places, profile::kProductName, token);
  if (!blob) return std::unexpected(blob.error());
  const auto path = auth_token_path(places);
  if (!path) return std::unexpected(path.error());
  if (auto written = platform::write_whole_file(*path, *blob); !written) {
    return std::unexpected("stockage du jeton impossible : " + platform::system_error_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> clear_auth_token(const platform::Places& places) {
  const auto path = auth_token_path(places);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec || !fs::exists(status)) return {};  // no metadata: counts as absent
  if (!fs::remove(*path, ec) && ec)
    return std::unexpected("suppression du jeton : " + platform::system_error_text(ec));
  return {};
}

}  // namespace tarnwick::api

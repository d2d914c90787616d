#include "src/commands/credentials.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/dpapi/dpapi.hpp"
#include "src/commands/profile_file.hpp"

namespace tarnwick::commands {
namespace {

// The member `key` when `value` is an object and the member a string, else the empty text.
std::string string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto member = value.find(key);
  return member != value.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

std::expected<std::filesystem::path, std::string> credentials_path() {
  return profile_file("credentials.bin", "credentials");
}

CommandResult credentials_save(std::string_view email, std::string_view password) {
  const std::string plain = json::write(Credentials{std::string(email), std::string(password)});
  const auto blob = platform::dpapi_protect(plain);
  if (!blob) return std::unexpected(blob.error());
  const auto path = credentials_path();
  if (!path) return std::unexpected(path.error());
  if (auto written = write_whole(*path, *blob); !written) {
    return std::unexpected("écriture credentials : " + written.error());
  }
  return std::string("true");
}

CommandResult credentials_get() {
  const auto path = credentials_path();
  if (!path) return std::unexpected(path.error());
  const auto blob = read_whole(*path);
  if (!blob) return std::unexpected(std::string("aucun credential"));
  const auto plain = platform::dpapi_unprotect(*blob);
  if (!plain) return std::unexpected(plain.error());
  const auto value = json::read<nlohmann::json>(*plain);
  if (!value) return std::unexpected("credentials : " + value.error());
  Credentials saved{string_member(*value, "email"), string_member(*value, "password")};
  if (saved.email.empty()) return std::string("null");
  return json::write(saved);
}

CommandResult credentials_saved() {
  const auto path = credentials_path();
  if (!path) return std::string("false");
  std::error_code ec;
  // Anything at the path counts, even a dangling link; the content is not looked at.
  const bool present = std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
  return std::string(present ? "true" : "false");
}

CommandResult credentials_clear() {
  if (const auto path = credentials_path()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
  return std::string("false");
}

}  // namespace tarnwick::commands

#include "src/shell/context.hpp"

#include <memory>

#include "src/shell/default_icon.hpp"
#include "src/shell/grant.hpp"

namespace tarnwick::shell {
namespace {

// Build settings (src/shell/CMakeLists.txt).
constexpr std::string_view kProductName = "Tarnwick";
constexpr std::string_view kVersion = TARNWICK_VERSION;
constexpr std::string_view kIdentifier = TARNWICK_APP_IDENTIFIER;
constexpr std::string_view kWebDomain = TARNWICK_WEB_DOMAIN;
constexpr std::string_view kUpdatePublicKey = TARNWICK_UPDATE_PUBKEY;
constexpr std::string_view kDescription = "Tarnwick - client Windows";

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric identifier of a semantic version: digits, no leading zero unless it is "0".
bool is_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated identifiers of a pre-release or build part; a pre-release's numeric ones take no
// leading zero.
bool are_identifiers(std::string_view text, bool pre_release) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (const char c : part) {
      if (!is_identifier_char(c)) return false;
      numeric = numeric && c >= '0' && c <= '9';
    }
    if (pre_release && numeric && !is_number(part)) return false;
    start = end + 1;
  }
  return true;
}

bool is_semantic_version(std::string_view version) {
  const std::size_t build = version.find('+');
  if (build != std::string_view::npos) {
    if (!are_identifiers(version.substr(build + 1), false)) return false;
    version = version.substr(0, build);
  }
  const std::size_t pre = version.find('-');
  if (pre != std::string_view::npos) {
    if (!are_identifiers(version.substr(pre + 1), true)) return false;
    version = version.substr(0, pre);
  }
  const std::size_t first = version.find('.');
  const std::size_t second = first == std::string_view::npos ? first : version.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return is_number(version.substr(0, first)) && is_number(version.substr(first + 1, second - first - 1)) &&
         is_number(version.substr(second + 1));
}

}  // namespace

std::expected<webview::Context, std::string> build_context(EmbeddedAssets assets) {
  if (!is_semantic_version(kVersion)) {
    return std::unexpected("the version \"" + std::string(kVersion) + "\" is not a semantic version");
  }
  auto grant = page_grant();
  if (!grant) return std::unexpected(grant.error());

  webview::Context context;
  context.product_name = kProductName;
  context.version = kVersion;
  context.identifier = kIdentifier;
  context.description = kDescription;
  context.facilities = {
      {"updater",
       {{"endpoints", nlohmann::json::array({"https://" + std::string(kWebDomain) + "/updates/latest.json"})},
        {"pubkey", std::string(kUpdatePublicKey)}}},
  };
  context.default_icon = default_window_icon();
  context.window_icons = window_icons();
  context.assets = [assets](std::string_view url) {
    return serve_asset(assets, kContentSecurityPolicy, url);
  };
  context.grant = [shared = std::make_shared<const Grant>(std::move(*grant))](
                      std::string_view command, std::string_view window_label, bool local) {
    return shared->admits(command, window_label, local);
  };
  return context;
}

}  // namespace tarnwick::shell

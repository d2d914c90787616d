/*
 * Fills the framework's context from the build's fixed values: build_settings copies the
 * compile-time strings and derives the update manifest address from the web domain, and
 * build_context checks the version and builds the permission grant before wiring the asset server
 * and the grant check in as callables.
 */
#include "client/shell/context.hpp"

#include <memory>

#include "client/shell/default_icon.hpp"
#include "client/shell/grant.hpp"
#include "lib/updater/version.hpp"

namespace tarnwick::shell {
namespace {

// Build settings (client/shell/CMakeLists.txt).
constexpr std::string_view kProductName = "Tarnwick";
// These macros come from the build, and each must expand to a constant that converts to a
// string_view or this file does not compile.
constexpr std::string_view kVersion = TARNWICK_VERSION;
constexpr std::string_view kIdentifier = TARNWICK_APP_IDENTIFIER;
constexpr std::string_view kWebDomain = TARNWICK_WEB_DOMAIN;
constexpr std::string_view kUpdatePublicKey = TARNWICK_UPDATE_PUBKEY;
constexpr std::string_view kDescription = "Tarnwick - client Windows";

}  // namespace

BuildSettings build_settings() {
  return {
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = std::string(kIdentifier),
      .description = std::string(kDescription),
      .updater = {.endpoints = {"https://" + std::string(kWebDomain) + "/updates/latest.json"},
                  .pubkey = std::string(kUpdatePublicKey),
                  .product = std::string(kProductName)},
  };
}

std::expected<webview::Context, std::string> build_context(const BuildSettings& settings,
                                                           EmbeddedAssets assets) {
  // The version is checked first, so a malformed version is reported before page_grant runs.
  if (!updater::parse_version(settings.version)) {
    return std::unexpected("the version \"" + settings.version + "\" is not a semantic version");
  }
  auto grant = page_grant();
  if (!grant) return std::unexpected(grant.error());

  webview::Context context;
  context.product_name = settings.product_name;
  context.version = settings.version;
  context.identifier = settings.identifier;
  context.description = settings.description;
  context.default_icon = default_window_icon();
  context.window_icons = window_icons();
  // The callable keeps its own copy of the store view, which only refers to the store's data.
  context.assets = [assets](std::string_view url) {
    return serve_asset(assets, kContentSecurityPolicy, url);
  };
  // Every copy of this callable shares the one Grant through the pointer, so copying the context
  // does not copy the grant.
  context.grant = [shared = std::make_shared<const Grant>(std::move(*grant))](
                      std::string_view command, std::string_view window_label, bool local) {
    return shared->admits(command, window_label, local);
  };
  return context;
}

}  // namespace tarnwick::shell

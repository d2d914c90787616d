#pragma once
// The application context the framework is built from: names, version, identifier, the facilities'
// settings, the default window icon, the page's assets with their policy, and the permission set.
#include <expected>
#include <string>
#include <string_view>

#include "client/shell/assets.hpp"
#include "lib/updater/settings.hpp"
#include "lib/webview/context.hpp"

namespace tarnwick::shell {

// The policy every HTML answer of the page carries, before the script hashes are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; font-src 'self' data:";

// The program's names, and the values this build was configured with (client/shell/CMakeLists.txt,
// cmake/build_settings.cmake).
struct BuildSettings {
  std::string product_name;  // "Tarnwick"
  std::string version;       // the project's version
  std::string identifier;    // reverse web domain + ".desktop"
  std::string description;
  updater::Settings updater;  // the manifest under the web domain, the signing key
};

// The settings from the program's constants, unchecked: build_context checks what it relies on.
BuildSettings build_settings();

// The context, built from `settings` and `assets`; fails only when a setting is malformed (the
// version not a semantic version, a window pattern that does not compile).
std::expected<webview::Context, std::string> build_context(const BuildSettings& settings,
                                                           EmbeddedAssets assets);

}  // namespace tarnwick::shell

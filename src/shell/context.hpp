#pragma once
// The application context the framework is built from: names, version, identifier, the facilities'
// settings, the default window icon, the page's assets with their policy, and the permission set.
#include <expected>
#include <string>
#include <string_view>

#include "lib/webview/context.hpp"
#include "src/shell/assets.hpp"

namespace tarnwick::shell {

// The policy every HTML answer of the page carries, before the script hashes are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; font-src 'self' data:";

// The context, built from the program's constants and `assets`; fails only when a constant is
// malformed (the version not a semantic version, a window pattern that does not compile).
std::expected<webview::Context, std::string> build_context(EmbeddedAssets assets);

}  // namespace tarnwick::shell

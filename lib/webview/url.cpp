/*
 * Parses an address with GLib's URI parser into a NavigationTarget. The scheme and host are
 * lower-cased, so the local-origin check compares exact scheme, host and port. The text overload
 * answers false for anything that will not parse.
 */
#include "lib/webview/url.hpp"

#include <glib.h>

#include <string>

#include "lib/webview/context.hpp"

namespace tarnwick::webview {

std::optional<NavigationTarget> parse_target(std::string_view url) {
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  NavigationTarget target;
  target.url = text;
  if (const char* scheme = g_uri_get_scheme(uri)) {
    char* lower = g_ascii_strdown(scheme, -1);
    target.scheme = lower;
    g_free(lower);
  }
  if (const char* host = g_uri_get_host(uri)) {
    char* lower = g_ascii_strdown(host, -1);
    target.host = lower;
    g_free(lower);
  }
  // GLib gives -1 when the address names no port, so any explicit port, even a default one, fails
  // is_local_origin.
  target.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return target;
}

bool is_local_origin(const NavigationTarget& target) {
  return target.scheme == kAppScheme && target.host == kAppHost && target.port == -1;
}

bool is_local_origin(std::string_view url) {
  auto target = parse_target(url);
  return target && is_local_origin(*target);
}

}  // namespace tarnwick::webview

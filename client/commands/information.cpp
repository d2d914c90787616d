#include "client/commands/information.hpp"

#include <cctype>
#include <memory>

#include <gio/gio.h>

#ifndef TARNWICK_VERSION
#error "TARNWICK_VERSION must hold the product version (the CMake project version)"
#endif

namespace tarnwick::commands {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// An absolute http or https address: the scheme, "//", and a host that is not empty. The rest is
// the browser's to judge; it reaches the handler unchanged.
bool is_absolute_web_address(std::string_view url) {
  std::string_view rest;
  if (starts_with_ignoring_case(url, "https://")) {
    rest = url.substr(8);
  } else if (starts_with_ignoring_case(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

}  // namespace

CommandResult app_info() { return json::write(AppInfo{"Tarnwick", TARNWICK_VERSION, "Canada (ca1)"}); }

CommandResult log_app(const platform::Places& places, std::string_view msg) {
  return log_app_at(places, msg, std::chrono::system_clock::now());
}

CommandResult log_app_at(const platform::Places& places, std::string_view msg,
                         std::chrono::system_clock::time_point now) {
  write_app_log(places, msg, now);
  return std::string("null");
}

CommandResult open_url(std::string_view url) {
  const std::string address(url);
  if (!is_absolute_web_address(address)) {
    return std::unexpected(std::string(
        "ouverture navigateur : adresse refusée, seule une adresse http ou https absolue est ouverte"));
  }
  // GIO finds the default handler of the scheme and starts it with the address as one argument
  // of its command line; no shell reads it, and the call does not wait for the browser.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::string cause = error != nullptr && error->message != nullptr ? error->message : "échec inconnu";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("ouverture navigateur : " + cause);
  }
  return std::string("null");
}

CommandResult app_quit(const webview::AppHandle& app) {
  app.exit(0);
  return std::string("null");
}

}  // namespace tarnwick::commands

#pragma once
// The small local commands: the product's name, version and server; the client's own log; a web
// address opened in the user's browser; the orderly exit.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "client/commands/app_log.hpp"
#include "client/commands/result.hpp"
#include "lib/json/record.hpp"
#include "lib/webview/invocation.hpp"

namespace tarnwick::commands {

struct AppInfo {
  std::string name;
  std::string version;
  std::string server;
};

// {"name":"Tarnwick","version":<the build's version>,"server":"Canada (ca1)"}; never fails.
CommandResult app_info();

// write_app_log() of the page's message; always answers null.
CommandResult log_app(const platform::Places& places, std::string_view msg);
// The same with the time given, so the stamp can be checked: whole seconds since 1970, 0 before.
CommandResult log_app_at(const platform::Places& places, std::string_view msg,
                         std::chrono::system_clock::time_point now);

// Hands an absolute http or https address, as one argument and through no shell, to the
// desktop's default handler of its scheme, and answers null without waiting for the browser.
// Anything else is refused; refusals and launch failures answer "ouverture navigateur : {}".
CommandResult open_url(std::string_view url);

// Raises the framework's exit request with code 0 (the exit handler runs first); answers null.
CommandResult app_quit(const webview::AppHandle& app);

}  // namespace tarnwick::commands

namespace tarnwick::json {

template <>
struct Record<commands::AppInfo> {
  using T = commands::AppInfo;
  static constexpr std::string_view name = "AppInfo";
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("version", &T::version), field("server", &T::server)};
};

}  // namespace tarnwick::json

#pragma once
// The managed values the commands work on, each found by its type and, when the app has none,
// refused with the framework's text under the one key the page knows it by.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/webview/invocation.hpp"

namespace tarnwick::api {
class ApiClient;
}
namespace tarnwick::autostart {
class Autostart;
}
namespace tarnwick::updater {
struct Configuration;
}

namespace tarnwick::platform {
struct Places;
}

namespace tarnwick::commands {

struct AppSettings;

template <class T>
struct StateKey;
template <>
struct StateKey<api::ApiClient> {
  static constexpr std::string_view key = "api";
};
template <>
struct StateKey<AppSettings> {
  static constexpr std::string_view key = "settings";
};
template <>
struct StateKey<updater::Configuration> {
  static constexpr std::string_view key = "updater";
};
template <>
struct StateKey<autostart::Autostart> {
  static constexpr std::string_view key = "autostart";
};
template <>
struct StateKey<platform::Places> {
  static constexpr std::string_view key = "places";
};

// The app's T (const or not, as the caller needs it), or the missing-state text naming `command`.
template <class T>
std::expected<T*, std::string> managed(const webview::AppHandle& app, std::string_view command) {
  T* value = app.try_state<T>();
  if (value == nullptr)
    return std::unexpected(webview::state_missing_text(StateKey<std::remove_const_t<T>>::key, command));
  return value;
}

}  // namespace tarnwick::commands

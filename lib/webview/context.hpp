#pragma once
// What the application hands the framework once, built from constants before the event loop:
// names and version, the identifier a second launch is recognised by, the page's assets and
// policy, the default window icon and the permission set.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::webview {

// The framework's custom scheme: the page's local origin is "app://localhost".
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";

// One answer of the page's local origin.
struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string allow_origin;             // Access-Control-Allow-Origin
  std::string content_security_policy;  // empty: no policy header
};
// Answers a request URL of the local origin; callable from any thread.
using AssetServer = std::function<AssetAnswer(std::string_view url)>;

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top

  // Whether the pixels fill the sides exactly: only such an icon is ever drawn.
  bool well_formed() const {
    return width > 0 && height > 0 &&
           rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
};

// Whether a framework command ("plugin:window|title") may run for a call from the window
// `window_label`, made from the page's local origin (`local`) or from elsewhere.
using GrantCheck = std::function<bool(std::string_view command, std::string_view window_label, bool local)>;

struct Context {
  std::string product_name;  // "Tarnwick"
  std::string version;       // "0.2.44"
  std::string identifier;    // reverse web domain + ".desktop"
  std::string description;
  WindowIcon default_icon;
  // The same icon in the sizes a desktop shows (title bar, task bar, switcher); when empty the
  // window carries the default icon alone.
  std::vector<WindowIcon> window_icons;
  AssetServer assets;
  GrantCheck grant;
};

}  // namespace tarnwick::webview

#pragma once
// What a notification-area icon is made from: its id, image, tooltip, menu and event handlers.
#include <functional>
#include <string>
#include <vector>

#include "lib/webview/context.hpp"
#include "lib/webview/events.hpp"

namespace tarnwick::webview {

class App;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

using MenuHandler = std::function<void(App&, const MenuEvent&)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

// The menu opens on the host's secondary (right) click only: the icon claims no menu role of
// its own, so a host hands a left click to the item, and it reaches `on_icon` as a click.
struct TrayOptions {
  std::string id;
  WindowIcon icon;
  std::string tooltip;  // shown as the item's title: the protocol's hosts show no other tooltip
  std::vector<MenuItem> menu;
  MenuHandler on_menu;
  TrayIconHandler on_icon;
};

}  // namespace tarnwick::webview

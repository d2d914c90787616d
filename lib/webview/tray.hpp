#pragma once
// The notification-area icon with its menu, shown through the StatusNotifierItem protocol.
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

struct TrayOptions {
  std::string id;
  WindowIcon icon;
  std::string tooltip;  // shown as the item's title: the protocol's hosts show no other tooltip
  std::vector<MenuItem> menu;
  // The protocol leaves opening the menu to the host: this is kept for the caller's intent only.
  bool menu_on_left_click = false;
  MenuHandler on_menu;
  TrayIconHandler on_icon;
};

}  // namespace tarnwick::webview

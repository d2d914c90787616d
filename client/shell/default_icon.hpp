#pragma once
// The icon of a window that sets none: the images of icons/icon.ico, decoded when the program is
// built.
#include <vector>

#include "lib/webview/context.hpp"

namespace tarnwick::shell {

// 16 x 16 pixels, RGBA, rows from the top (generated source).
webview::WindowIcon default_window_icon();

// Every size of the icon file, smallest first (16 to 256 pixels; generated source).
std::vector<webview::WindowIcon> window_icons();

}  // namespace tarnwick::shell

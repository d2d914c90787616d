#pragma once
// The icon of a window that sets none: the first (16-pixel) image of icons/icon.ico, decoded
// when the program is built.
#include "lib/webview/context.hpp"

namespace tarnwick::shell {

// 16 x 16 pixels, RGBA, rows from the top (generated source).
webview::WindowIcon default_window_icon();

}  // namespace tarnwick::shell

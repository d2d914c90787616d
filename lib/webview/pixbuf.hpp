#pragma once
// An icon's pixels as the toolkit draws them; for lib/webview's own sources only.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "lib/webview/context.hpp"

namespace tarnwick::webview {

// A new image of a well-formed `icon`'s pixels, owned by the caller (g_object_unref).
GdkPixbuf* new_pixbuf(const WindowIcon& icon);

}  // namespace tarnwick::webview

/*
 * Turns an icon's RGBA bytes into a pixbuf: copied by g_bytes_new, 8-bit channels with alpha, rows
 * width×4 bytes.
 */
#include "lib/webview/pixbuf.hpp"

namespace tarnwick::webview {

GdkPixbuf* new_pixbuf(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace tarnwick::webview

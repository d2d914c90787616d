/*
 * Reads the test display's top-level windows straight from the X server. Each public function
 * opens its own connection through Display_, which installs an error handler that ignores X
 * errors, and closes it on return, so no connection outlives a call. find_window matches the
 * root's children by their _NET_WM_NAME, and send_close posts a WM_DELETE_WINDOW client message.
 * colours_shown and screenshot share pixels, which turns a viewable window into packed RGB bytes
 * that they then count or write as PNG through gdk-pixbuf.
 */
#include "tests/client/shell/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <set>
#include <vector>

namespace tarnwick::test_gui {
namespace {

// A window of the client may go between listing the windows and reading one of its properties
// (the test closes them): that read then fails and the window counts as gone, instead of Xlib's
// default handler ending the test process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct Display_ {
  Display_() { XSetErrorHandler(ignore_x_error); }
  Display* display = XOpenDisplay(nullptr);
  ~Display_() {
    if (display) XCloseDisplay(display);
  }
};

std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // Reads up to 1024 long words of _NET_WM_NAME as UTF8_STRING; a failed read leaves the title
  // empty.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// The window's pixels as red, green, blue rows, or empty.
std::vector<unsigned char> pixels(Display* display, const XWindow& window, int& width, int& height) {
  XWindowAttributes attributes;
  // An unmapped or vanished window yields no pixels and leaves width and height as the caller set
  // them.
  if (!XGetWindowAttributes(display, window.id, &attributes) || attributes.map_state != IsViewable) return {};
  width = attributes.width;
  height = attributes.height;
  XImage* image = XGetImage(display, window.id, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return {};
  std::vector<unsigned char> rgb;
  rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The channels are masked and shifted by fixed amounts, so one byte per channel comes out
      // only for a layout with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
      const unsigned long pixel = XGetPixel(image, x, y);
      rgb.push_back(static_cast<unsigned char>((pixel & image->red_mask) >> 16));
      rgb.push_back(static_cast<unsigned char>((pixel & image->green_mask) >> 8));
      rgb.push_back(static_cast<unsigned char>(pixel & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return rgb;
}

}  // namespace

std::optional<XWindow> find_window(const std::string& title) {
  Display_ x;
  if (!x.display) return std::nullopt;
  Window root = DefaultRootWindow(x.display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::optional<XWindow> found;
  // XQueryTree lists the children bottom to top in stacking order, so the first match is the
  // lowest one; root is overwritten in place.
  if (!XQueryTree(x.display, root, &root, &parent, &children, &count)) return std::nullopt;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (title_of(x.display, children[i]) != title) continue;
    XWindowAttributes attributes;
    // A window that went away after the listing fails here and is skipped.
    if (!XGetWindowAttributes(x.display, children[i], &attributes)) continue;
    found = XWindow{children[i], attributes.map_state == IsViewable, attributes.width, attributes.height};
  }
  if (children) XFree(children);
  return found;
}

void send_close(const XWindow& window) {
  Display_ x;
  if (!x.display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(x.display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty mask, X delivers the event to the client that created the window; the flush
  // sends it before the connection closes.
  XSendEvent(x.display, window.id, False, NoEventMask, &event);
  XFlush(x.display);
}

int colours_shown(const XWindow& window) {
  Display_ x;
  if (!x.display) return 0;
  int width = 0, height = 0;
  auto rgb = pixels(x.display, window, width, height);
  std::set<unsigned> colours;
  // Each pixel is packed back into one 24-bit value, so a blank window gives 1 and an unreadable
  // one gives 0.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    colours.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  return static_cast<int>(colours.size());
}

bool screenshot(const XWindow& window, const std::filesystem::path& file) {
  Display_ x;
  if (!x.display) return false;
  int width = 0, height = 0;
  auto rgb = pixels(x.display, window, width, height);
  if (rgb.empty()) return false;
  std::filesystem::create_directories(file.parent_path());
  // The pixbuf borrows rgb without a destroy function, so rgb must outlive it; the stride is width
  // * 3 with no row padding.
  GdkPixbuf* image = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                              width * 3, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(image);
  return saved;
}

}  // namespace tarnwick::test_gui

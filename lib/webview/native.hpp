#pragma once
// The toolkit beneath the framework's application and windows: GLib, GTK and WebKitGTK. Only
// lib/webview's own sources include it, and the tests that look into a window or its page; the
// rest of the program sees the framework's shape alone.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/webview/app.hpp"
#include "lib/webview/window.hpp"

namespace tarnwick::webview {

struct App::Native {
  GApplication* application = nullptr;
  WebKitWebContext* web_context = nullptr;  // made when the event loop starts
};

struct Window::Native {
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;  // a stack of the web view and of the text shown once the page is lost
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
};

}  // namespace tarnwick::webview

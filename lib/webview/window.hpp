#pragma once
// A top-level window whose whole content is one web view on the page's local origin.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/webview/events.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tarnwick::webview {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// True lets the navigation go ahead; false cancels it silently.
using NavigationHandler = std::function<bool(const NavigationTarget&)>;

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // a path on the page's local origin
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool visible = true;
  bool centered = false;
  NavigationHandler on_navigation;  // none: every navigation is allowed
};

class App;

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  const std::string& label() const { return label_; }
  std::string title() const;
  bool is_visible() const;

  // Each returns its failure as text; the window's own state is untouched on failure.
  std::expected<void, std::string> show();
  std::expected<void, std::string> hide();
  std::expected<void, std::string> unminimize();  // restores the window and makes it the active one
  std::expected<void, std::string> set_focus();   // fails on a minimized window, which stays minimized
  // Asks the window to close as its title bar's close button does: the close request event
  // comes first and may keep the window.
  void request_close();

  App& app() const { return *app_; }
  // The native widgets, for what the framework does not wrap (tests look into the page).
  GtkWidget* native_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  friend class App;
  Window(App& app, std::string label, std::string bridge_key)
      : app_(&app), label_(std::move(label)), bridge_key_(std::move(bridge_key)) {}
  struct Signals;  // the GTK and WebKit signal handlers, in window.cpp
  friend struct Signals;
  void build(const WindowOptions& options);
  void forget_widgets();

  App* app_;
  std::string label_;
  std::string bridge_key_;  // what the top frame's bridge sends along (lib/webview/bridge.hpp)
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  void* content_manager_ = nullptr;  // the web view's WebKitUserContentManager
  NavigationHandler on_navigation_;
};

}  // namespace tarnwick::webview

#pragma once
// A top-level window whose whole content is one web view on the page's local origin. Nothing
// dropped onto it (a file, a link) reaches the view.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/webview/events.hpp"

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
  // The view goes back to its page when its web process ends (a crash, the process killed) or its
  // top frame shows an address off the page's local origin all the same. After a process's end
  // the page comes back after a pause that doubles each time; a process that ends a few times in
  // a row is given up, and the window shows `page_lost_text` in place of the page for good.
  bool stays_on_page = false;
  std::string page_lost_text;
};

class App;
class PageReplies;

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
  // The native widgets, for what the framework does not wrap (tests look into the page); their
  // shape is in lib/webview/native.hpp. They are null once the window is destroyed.
  struct Native;
  const Native& native() const { return *native_; }

 private:
  friend class App;
  Window(App& app, std::string label, std::string bridge_key);
  struct Signals;  // the GTK and WebKit signal handlers, in window.cpp
  friend struct Signals;
  void build(const WindowOptions& options);
  void forget_widgets();
  void load_page();
  void page_process_ended();
  void show_page_lost();
  static int reload_after_pause(void* self);

  App* app_;
  std::string label_;
  std::string bridge_key_;  // what the top frame's bridge sends along (lib/webview/bridge.hpp)
  std::unique_ptr<Native> native_;
  std::shared_ptr<PageReplies> replies_;  // the way back to the page's calls, while the view lives
  NavigationHandler on_navigation_;
  std::string page_url_;
  bool stays_on_page_ = false;
  std::string page_lost_text_;
  long long page_loaded_at_us_ = 0;  // monotonic clock
  int reloads_in_a_row_ = 0;
  unsigned reload_source_ = 0;  // the pending reload's timeout, 0 when none
};

}  // namespace tarnwick::webview

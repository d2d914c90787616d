#pragma once
// What the framework tells the application's handlers: window events, run events, menu and
// notification-area icon events, and the target of a navigation.
#include <optional>
#include <string>

namespace tarnwick::webview {

// Where a web view is about to go, as the address parser splits it.
struct NavigationTarget {
  std::string url;
  std::string scheme;
  std::string host;  // empty when the address has none (about:blank)
  int port = -1;     // -1 when the address names none
};

class WindowEvent {
 public:
  enum class Kind { close_requested, destroyed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Only meaningful on a close request: the window stays.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

struct MenuEvent {
  std::string id;  // the chosen item's id
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  std::string tray_id;
};

class RunEvent {
 public:
  enum class Kind { ready, exit_requested, exit, window_event, menu_event, tray_icon_event };
  explicit RunEvent(Kind kind, std::optional<int> code = std::nullopt) : kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // The exit code an exit request asks for; none for the exit raised by the last window's end.
  std::optional<int> exit_code() const { return code_; }
  // Only meaningful on an exit request: the event loop goes on.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool exit_prevented_ = false;
};

}  // namespace tarnwick::webview

#pragma once
// The application: built once from facilities, managed state, handlers and the context; then its
// event loop runs on the calling thread until an exit request goes through.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/webview/context.hpp"
#include "lib/webview/events.hpp"
#include "lib/webview/exit_signals.hpp"
#include "lib/webview/invocation.hpp"
#include "lib/webview/tray_options.hpp"
#include "lib/webview/window.hpp"

namespace tarnwick::webview {

class App;
class Tray;

// How one facility (the updater, start at log-on, the single instance) is set up while the
// application is built, in registration order; a failure is reported under its name. It may end
// the application right there (App::end_while_building), as a second launch does.
struct FacilitySetup {
  std::string name;
  std::function<std::expected<void, std::string>(App&)> init;
};

using SetupHandler = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  AppHandle handle() const { return AppHandle(core_); }
  const Context& context() const { return context_; }
  // The process's command line as the builder was given it, the program first.
  const std::vector<std::string>& args() const { return args_; }

  // Set when the application ended while it was built: the process's exit code.
  std::optional<int> finished() const { return finished_; }
  void end_while_building(int code) { finished_ = code; }

  // Runs the event loop: the setup step once it is ready, then every event, until an exit request
  // goes through. Returns the exit code. Call once, on the thread that built the application.
  // SIGTERM, SIGINT and SIGHUP, caught from the builder's making on, each raise the exit request
  // with code 0, once: from then on the signal's own action ends the process at once. One that came
  // before the loop runs raises it as the loop starts, in place of the setup step.
  int run(RunEventHandler on_run_event);

  // Windows, by label; event-loop thread only.
  std::expected<Window*, std::string> create_window(WindowOptions options);
  Window* window(std::string_view label);

  // The notification-area icon; one per id.
  std::expected<void, std::string> create_tray(TrayOptions options);

  // The application's default window icon (from the context); failure when it has none.
  std::expected<WindowIcon, std::string> default_icon() const;
  // What a window shows as its icon: every well-formed size of the context's window icons, else
  // the default icon alone; empty when there is neither.
  std::vector<WindowIcon> window_icons() const;

  // Raises the exit request with `code`; callable from any thread.
  void exit(int code) const { handle().exit(code); }

  // The toolkit's side of the application, which the facilities build on; its shape is in
  // lib/webview/native.hpp, which only the framework's own sources and tests include.
  struct Native;
  const Native& native() const { return *native_; }
  // Gives the application a fresh GLib application that claims nothing on the bus.
  void use_non_unique_native();
  // Runs when the application goes, after its windows and icons, last registered first.
  void add_teardown(std::function<void()> step) { teardown_.push_back(std::move(step)); }

 private:
  friend class Builder;
  friend class Window;
  friend class Tray;
  App();

  void on_activate();
  void raise_exit_request(std::optional<int> code);
  void dispatch_window_event(Window& window, WindowEvent& event);
  void dispatch_run_event(RunEvent& event);
  void window_destroyed(Window& window);
  void answer_call(Window& window, std::string message, Reply reply);
  bool framework_command(Window& window, const std::string& name, Reply& reply);
  void make_native();
  void quit_loop(int code);

  std::shared_ptr<AppHandle::Core> core_;
  std::shared_ptr<bool> alive_;
  Context context_;
  std::vector<std::string> args_;
  std::vector<FacilitySetup> facilities_;
  SetupHandler setup_;
  WindowEventHandler on_window_event_;
  RunEventHandler on_run_event_;
  InvokeHandler invoke_;

  std::unique_ptr<Native> native_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<std::unique_ptr<Tray>> trays_;
  std::optional<int> finished_;
  bool set_up_ = false;
  bool ending_ = false;
  bool running_ = false;
  bool quit_asked_ = false;
  int exit_code_ = 0;
  std::vector<std::function<void()>> teardown_;
  std::unique_ptr<ExitSignals> exit_signals_;
};

// Made first of all by a program, so that no exit signal goes by unseen while it starts.
class Builder {
 public:
  Builder();

  Builder& facility(FacilitySetup facility);
  template <class T>
  Builder& manage(T value) {
    core_->state.manage(std::move(value));
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& invoke_handler(InvokeHandler handler);

  // Builds the application from the context: the facilities are set up here, in order; the
  // first that fails ends the build with its text.
  std::expected<std::unique_ptr<App>, std::string> build(Context context, std::vector<std::string> args);

 private:
  std::shared_ptr<AppHandle::Core> core_;
  std::vector<FacilitySetup> facilities_;
  SetupHandler setup_;
  WindowEventHandler on_window_event_;
  InvokeHandler invoke_;
  std::unique_ptr<ExitSignals> exit_signals_;
};

}  // namespace tarnwick::webview

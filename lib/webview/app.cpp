#include "lib/webview/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "lib/webview/bridge.hpp"
#include "lib/webview/framework_commands.hpp"
#include "lib/webview/main_thread.hpp"
#include "lib/webview/native.hpp"
#include "lib/webview/scheme.hpp"
#include "lib/webview/tray.hpp"
#include "lib/webview/url.hpp"

namespace tarnwick::webview {

App::App() : native_(std::make_unique<Native>()) {}

Builder::Builder()
    : core_(std::make_shared<AppHandle::Core>()), exit_signals_(std::make_unique<ExitSignals>()) {}

Builder& Builder::facility(FacilitySetup facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  on_window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context,
                                                                std::vector<std::string> args) {
  std::unique_ptr<App> app(new App());
  app->core_ = core_;
  app->alive_ = std::make_shared<bool>(true);
  app->context_ = std::move(context);
  app->args_ = std::move(args);
  app->facilities_ = std::move(facilities_);
  app->setup_ = std::move(setup_);
  app->on_window_event_ = std::move(on_window_event_);
  app->invoke_ = std::move(invoke_);
  app->exit_signals_ = exit_signals_ ? std::move(exit_signals_) : std::make_unique<ExitSignals>();

  // An exit may be asked for from any thread (a command on a worker); it is always handled on
  // the event loop. Once the application is gone the loop has ended and so has its exit.
  App* raw = app.get();
  std::weak_ptr<bool> alive = app->alive_;
  core_->request_exit = [raw, alive](int code) {
    post_to_main([raw, alive, code] {
      if (alive.lock()) raw->raise_exit_request(code);
    });
  };

  // GTK ends the process itself when it finds no display; asked first, the build fails with a
  // text of its own instead, which start-up reports as every other build failure.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display: ") + (display ? display : ""));
  }
  app->make_native();
  for (auto& facility : app->facilities_) {
    if (!facility.init) continue;
    auto ready = facility.init(*app);
    if (!ready) return std::unexpected(facility.name + ": " + ready.error());
    if (app->finished_) break;
  }
  return app;
}

void App::make_native() {
  const char* id =
      g_application_id_is_valid(context_.identifier.c_str()) ? context_.identifier.c_str() : nullptr;
  native_->application = G_APPLICATION(gtk_application_new(id, G_APPLICATION_NON_UNIQUE));
  g_signal_connect(native_->application, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<App*>(self)->on_activate(); }),
                   this);
}

void App::use_non_unique_native() {
  if (native_->application) {
    g_signal_handlers_disconnect_by_data(native_->application, this);
    g_object_unref(native_->application);
  }
  make_native();
}

App::~App() {
  *alive_ = false;
  ending_ = true;
  trays_.clear();
  while (!windows_.empty()) {
    auto node = windows_.extract(windows_.begin());
    // Destroying the widget here, with `ending_` set, raises no further events.
    node.mapped().reset();
  }
  for (auto it = teardown_.rbegin(); it != teardown_.rend(); ++it) (*it)();
  if (native_->web_context) g_object_unref(native_->web_context);
  if (native_->application) {
    g_signal_handlers_disconnect_by_data(native_->application, this);
    g_object_unref(native_->application);
  }
  core_->request_exit = nullptr;
}

int App::run(RunEventHandler on_run_event) {
  if (finished_) return *finished_;
  on_run_event_ = std::move(on_run_event);
  running_ = true;
  // The command line is the application's, not GLib's: only the program name goes in, so no
  // argument is ever read as one of GLib's own options.
  std::string program = args_.empty() ? std::string("tarnwick") : args_.front();
  char* argv[] = {program.data(), nullptr};
  exit_signals_->on_signal([this] { raise_exit_request(0); });
  const int status = g_application_run(native_->application, 1, argv);
  exit_signals_->stop();
  running_ = false;
  return quit_asked_ ? exit_code_ : status;
}

void App::on_activate() {
  if (set_up_) return;
  set_up_ = true;
  // The loop lives until an exit request goes through, whatever windows exist.
  g_application_hold(native_->application);
  // A signal taken while the application was being built ends it before anything is shown.
  if (exit_signals_->arrived()) raise_exit_request(0);
  if (ending_) return;
  native_->web_context = webkit_web_context_new();
  register_app_scheme(native_->web_context, context_);
  if (setup_) {
    auto done = setup_(*this);
    if (!done) {
      std::cerr << "Failed to setup app: error encountered during setup hook: " << done.error() << std::endl;
      quit_loop(101);
      return;
    }
  }
  RunEvent ready(RunEvent::Kind::ready);
  dispatch_run_event(ready);
}

void App::raise_exit_request(std::optional<int> code) {
  if (ending_ || !running_) return;
  RunEvent request(RunEvent::Kind::exit_requested, code);
  dispatch_run_event(request);
  if (request.exit_prevented() || ending_) return;
  RunEvent exit(RunEvent::Kind::exit, code);
  dispatch_run_event(exit);
  quit_loop(code.value_or(0));
}

void App::quit_loop(int code) {
  if (ending_) return;
  ending_ = true;
  quit_asked_ = true;
  exit_code_ = code;
  for (auto& [label, window] : windows_) {
    if (window->native_->window) gtk_widget_hide(window->native_->window);
  }
  // The icons go with the application itself, never from inside one of their own events.
  g_application_quit(native_->application);
}

void App::dispatch_run_event(RunEvent& event) {
  if (on_run_event_) on_run_event_(*this, event);
}

void App::dispatch_window_event(Window& window, WindowEvent& event) {
  if (ending_) return;
  if (on_window_event_) on_window_event_(window, event);
  RunEvent run_event(RunEvent::Kind::window_event);
  dispatch_run_event(run_event);
}

void App::window_destroyed(Window& window) {
  if (ending_) return;
  WindowEvent event(WindowEvent::Kind::destroyed);
  dispatch_window_event(window, event);
  auto node = windows_.extract(window.label());
  // The Window goes after the GTK destroy signal has run its course.
  if (!node.empty()) {
    Window* gone = node.mapped().release();
    post_to_main([gone] { delete gone; });
  }
  if (windows_.empty()) raise_exit_request(std::nullopt);
}

std::expected<Window*, std::string> App::create_window(WindowOptions options) {
  if (!native_->web_context) return std::unexpected(std::string("the event loop is not running"));
  if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (windows_.contains(options.label)) {
    return std::unexpected("a window labelled " + options.label + " already exists");
  }
  auto bridge_key = new_bridge_key();
  if (!bridge_key) return std::unexpected("the window's bridge key: " + bridge_key.error());
  std::unique_ptr<Window> window(new Window(*this, options.label, std::move(*bridge_key)));
  window->build(options);
  Window* made = window.get();
  windows_.emplace(options.label, std::move(window));
  return made;
}

Window* App::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<void, std::string> App::create_tray(TrayOptions options) {
  for (const auto& tray : trays_) {
    if (tray->id() == options.id)
      return std::unexpected("a tray icon with the id " + options.id + " already exists");
  }
  auto tray = Tray::create(*this, std::move(options));
  if (!tray) return std::unexpected(tray.error());
  trays_.push_back(std::move(*tray));
  return {};
}

std::expected<WindowIcon, std::string> App::default_icon() const {
  const auto& icon = context_.default_icon;
  if (!icon.well_formed()) return std::unexpected(std::string("the application has no default window icon"));
  return icon;
}

std::vector<WindowIcon> App::window_icons() const {
  std::vector<WindowIcon> icons;
  std::copy_if(context_.window_icons.begin(), context_.window_icons.end(), std::back_inserter(icons),
               [](const WindowIcon& icon) { return icon.well_formed(); });
  if (icons.empty()) {
    if (auto icon = default_icon()) icons.push_back(std::move(*icon));
  }
  return icons;
}

void App::answer_call(Window& window, std::string message, Reply reply) {
  auto call = read_call_message(message);
  if (!call) {
    std::move(reply).reject(call.error());
    return;
  }
  // The view's address is its top frame's, so it speaks only for a call that its bridge sent;
  // a call from any other frame is judged as one from elsewhere.
  const bool from_top_frame = call->key == window.bridge_key_;
  const char* uri = window.native_->web_view ? webkit_web_view_get_uri(window.native_->web_view) : nullptr;
  const bool local = from_top_frame && uri && is_local_origin(uri);

  if (call->name.starts_with("plugin:")) {
    if (!context_.grant || !context_.grant(call->name, window.label(), local)) {
      std::move(reply).reject(not_allowed_text(call->name));
      return;
    }
    if (!framework_command(window, call->name, reply)) std::move(reply).reject(not_found_text(call->name));
    return;
  }
  // The application's own commands answer only the page that the application itself serves.
  if (!local) {
    std::move(reply).reject(not_allowed_text(call->name));
    return;
  }
  Invocation invocation{std::move(call->name), std::move(call->args), std::move(reply), handle()};
  if (!invoke_ || !invoke_(invocation)) {
    std::move(invocation.reply).reject(not_found_text(invocation.name));
  }
}

// The framework commands answered here; the rest of the core default set a window may be granted
// is "not found".
bool App::framework_command(Window& window, const std::string& name, Reply& reply) {
  using Answer = std::string (*)(const App&, const Window&);
  struct Command {
    std::string_view name;
    Answer answer;
  };
  static constexpr Command kAnswered[] = {
      {"plugin:window|title", [](const App&, const Window& asking) { return asking.title(); }},
      {"plugin:app|version", [](const App& app, const Window&) { return app.context_.version; }},
      {"plugin:app|name", [](const App& app, const Window&) { return app.context_.product_name; }},
      {"plugin:app|identifier", [](const App& app, const Window&) { return app.context_.identifier; }},
  };
  static_assert(std::ranges::all_of(kAnswered, [](const Command& c) { return in_core_default_set(c.name); }),
                "a framework command no window can be granted");
  const auto it = std::ranges::find(kAnswered, name, &Command::name);
  if (it == std::end(kAnswered)) return false;
  std::move(reply).resolve(nlohmann::json(it->answer(*this, window)).dump());
  return true;
}

}  // namespace tarnwick::webview

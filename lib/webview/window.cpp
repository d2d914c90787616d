#include "lib/webview/window.hpp"

#include <cmath>
#include <memory>

#include "lib/webview/app.hpp"
#include "lib/webview/bridge.hpp"
#include "lib/webview/main_thread.hpp"
#include "lib/webview/native.hpp"
#include "lib/webview/page_replies.hpp"
#ifdef TARNWICK_PAGE_DRIVER
#include "lib/webview/page_driver.hpp"
#endif
#include "lib/webview/pixbuf.hpp"
#include "lib/webview/url.hpp"

namespace tarnwick::webview {
namespace {

int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// A web process that ends at every start would otherwise be started again at once, for ever, and
// WebKit itself aborts the whole program when one ends while it is being started. The pause
// doubles from the first; once the page came back this many times in a row it is given up. A
// page that has run this long since it was last loaded starts the count afresh.
constexpr unsigned kFirstReloadPauseMs = 500;
constexpr int kReloadsInARow = 5;
constexpr gint64 kSteadyRunUs = 60 * G_USEC_PER_SEC;

// The framework's defaults for every web view it makes. The pages it shows are local forms and
// text, which the processor draws as quickly as a GPU would: without accelerated compositing the
// web process keeps no compositor and no GL surfaces of its own, about 90 MiB less at idle, and
// the first frame does not wait for them to be set up.
void apply_view_defaults(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Every size at once, so the desktop picks the one it draws (title bar, task bar, switcher)
// instead of scaling one small image up.
void set_icons(GtkWindow* window, const std::vector<WindowIcon>& icons) {
  GList* pixbufs = nullptr;
  for (const WindowIcon& icon : icons) pixbufs = g_list_append(pixbufs, new_pixbuf(icon));
  if (pixbufs != nullptr) gtk_window_set_icon_list(window, pixbufs);
  g_list_free_full(pixbufs, g_object_unref);
}

}  // namespace

struct Window::Signals {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* window = static_cast<Window*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    window->replies_->answer(value, reply, [window, &text](Reply answer) {
      window->app_->answer_call(*window, std::move(text), std::move(answer));
    });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    const auto& judge = *static_cast<NavigationHandler*>(data);
    if (!judge) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto target = parse_target(uri ? uri : "");
    if (target && judge(*target)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* window = static_cast<Window*>(self);
    window->replies_->page_changed();
    if (window->stays_on_page_) window->page_process_ended();
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    window->replies_->page_changed();
    if (!window->stays_on_page_) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_local_origin(uri)) window->load_page();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<Window*>(self);
    WindowEvent event(WindowEvent::Kind::close_requested);
    window->app_->dispatch_window_event(*window, event);
    return event.close_prevented() ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<Window*>(self);
    window->forget_widgets();
    window->app_->window_destroyed(*window);
  }
};

Window::Window(App& app, std::string label, std::string bridge_key)
    : app_(&app),
      label_(std::move(label)),
      bridge_key_(std::move(bridge_key)),
      native_(std::make_unique<Native>()) {}

void Window::build(const WindowOptions& options) {
  on_navigation_ = options.on_navigation;

  auto* manager = webkit_user_content_manager_new();
  native_->content_manager = manager;
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeChannel);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(Signals::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, std::string(kBridgeChannel).c_str(), nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(bridge_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  native_->web_view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->native().web_context,
                                   "user-content-manager", manager, nullptr));
  apply_view_defaults(native_->web_view);
  replies_ = std::make_shared<PageReplies>(native_->web_view);
  g_signal_connect(native_->web_view, "decide-policy", G_CALLBACK(Signals::on_decide_policy),
                   &on_navigation_);
  // The web view would take a dropped link or file as an address to go to, and hand the page the
  // files' contents; the page has no use for either.
  gtk_drag_dest_unset(GTK_WIDGET(native_->web_view));
  stays_on_page_ = options.stays_on_page;
  page_lost_text_ = options.page_lost_text;
  g_signal_connect(native_->web_view, "web-process-terminated",
                   G_CALLBACK(Signals::on_web_process_terminated), this);
  g_signal_connect(native_->web_view, "load-changed", G_CALLBACK(Signals::on_load_changed), this);

  native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(native_->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(native_->window), pixels(options.inner_size.width),
                              pixels(options.inner_size.height));
  gtk_window_set_resizable(GTK_WINDOW(native_->window), options.resizable);
  if (options.min_inner_size) {
    // The web view is the whole inner area, so its own minimum is the inner area's.
    gtk_widget_set_size_request(GTK_WIDGET(native_->web_view), pixels(options.min_inner_size->width),
                                pixels(options.min_inner_size->height));
  }
  if (options.centered) gtk_window_set_position(GTK_WINDOW(native_->window), GTK_WIN_POS_CENTER);
  set_icons(GTK_WINDOW(native_->window), app_->window_icons());
  native_->content = gtk_stack_new();
  gtk_container_add(GTK_CONTAINER(native_->content), GTK_WIDGET(native_->web_view));
  gtk_container_add(GTK_CONTAINER(native_->window), native_->content);
  gtk_widget_show(GTK_WIDGET(native_->web_view));
  gtk_widget_show(native_->content);

  g_signal_connect(native_->window, "delete-event", G_CALLBACK(Signals::on_delete), this);
  g_signal_connect(native_->window, "destroy", G_CALLBACK(Signals::on_destroy), this);

  page_url_ = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/" +
              (options.page.starts_with('/') ? options.page.substr(1) : options.page);
  load_page();
#ifdef TARNWICK_PAGE_DRIVER
  attach_page_driver(native_->web_view);
#endif
  if (options.visible) gtk_widget_show(native_->window);
}

void Window::load_page() {
  if (!native_->web_view) return;
  page_loaded_at_us_ = g_get_monotonic_time();
  webkit_web_view_load_uri(native_->web_view, page_url_.c_str());
}

void Window::page_process_ended() {
  if (reload_source_ != 0) return;
  if (g_get_monotonic_time() - page_loaded_at_us_ >= kSteadyRunUs) reloads_in_a_row_ = 0;
  if (reloads_in_a_row_ == kReloadsInARow) {
    show_page_lost();
    return;
  }
  const unsigned pause = kFirstReloadPauseMs << reloads_in_a_row_;
  ++reloads_in_a_row_;
  reload_source_ = g_timeout_add(pause, reload_after_pause, this);
}

int Window::reload_after_pause(void* self) {
  auto* window = static_cast<Window*>(self);
  window->reload_source_ = 0;
  window->load_page();
  return G_SOURCE_REMOVE;
}

// A plain widget of the toolkit's, since drawing any page would take a web process again.
void Window::show_page_lost() {
  if (!native_->content) return;
  GtkWidget* text = gtk_label_new(page_lost_text_.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_start(text, 24);
  gtk_widget_set_margin_end(text, 24);
  gtk_container_add(GTK_CONTAINER(native_->content), text);
  gtk_widget_show(text);
  gtk_stack_set_visible_child(GTK_STACK(native_->content), text);
}

void Window::forget_widgets() {
  if (reload_source_ != 0) {
    g_source_remove(reload_source_);
    reload_source_ = 0;
  }
  if (native_->content_manager) {
    g_signal_handlers_disconnect_by_data(native_->content_manager, this);
    g_object_unref(native_->content_manager);
    native_->content_manager = nullptr;
  }
  if (native_->web_view) {
    g_signal_handlers_disconnect_by_data(native_->web_view, &on_navigation_);
    g_signal_handlers_disconnect_by_data(native_->web_view, this);
  }
  if (replies_) replies_->forget_view();
  replies_.reset();
  native_->web_view = nullptr;
  native_->content = nullptr;
  native_->window = nullptr;
}

Window::~Window() {
  GtkWidget* window = native_->window;
  if (window) g_signal_handlers_disconnect_by_data(window, this);
  forget_widgets();
  if (window) gtk_widget_destroy(window);
}

std::string Window::title() const {
  if (!native_->window) return {};
  const char* title = gtk_window_get_title(GTK_WINDOW(native_->window));
  return title ? title : "";
}

bool Window::is_visible() const { return native_->window && gtk_widget_get_visible(native_->window); }

namespace {
std::expected<void, std::string> gone() { return std::unexpected(std::string("the window was destroyed")); }

bool is_minimized(GtkWidget* window) {
  GdkWindow* native = gtk_widget_get_window(window);
  return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
}  // namespace

std::expected<void, std::string> Window::show() {
  if (!native_->window) return gone();
  gtk_widget_show(native_->window);
  return {};
}

std::expected<void, std::string> Window::hide() {
  if (!native_->window) return gone();
  gtk_widget_hide(native_->window);
  return {};
}

std::expected<void, std::string> Window::unminimize() {
  if (!native_->window) return gone();
  // A restored window is also the active one, as on Windows; the toolkit learns only later that
  // it is no longer minimized, so the focus is given here rather than left to set_focus.
  gtk_window_deiconify(GTK_WINDOW(native_->window));
  gtk_window_present(GTK_WINDOW(native_->window));
  return {};
}

std::expected<void, std::string> Window::set_focus() {
  if (!native_->window) return gone();
  // Presenting would restore a minimized window, and giving the focus must not: one stays as it is.
  if (is_minimized(native_->window)) return std::unexpected(std::string("the window is minimized"));
  gtk_window_present(GTK_WINDOW(native_->window));
  return {};
}

void Window::request_close() {
  if (native_->window) gtk_window_close(GTK_WINDOW(native_->window));
}

}  // namespace tarnwick::webview

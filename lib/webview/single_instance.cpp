/*
 * Keeps one instance per application identifier by letting GApplication claim the identifier on
 * the session bus. The facility's init registers the application. In a remote (later) instance, it
 * sends the command line and working folder to the primary through a synchronous HandOver call on
 * an object path derived from the identifier. In the primary, it exports that object, whose calls
 * reach the handler through a heap Listener, and adds a teardown that unregisters it. When
 * registration fails or the primary cannot be reached, the instance goes on alone.
 */
#include "lib/webview/single_instance.hpp"

#include <gio/gio.h>

#include <memory>

#include "lib/webview/native.hpp"

namespace tarnwick::webview {
namespace {

constexpr const char* kInterface = "org.tarnwick.webview.SingleInstance";
constexpr const char* kIntrospection =
    "<node><interface name='org.tarnwick.webview.SingleInstance'>"
    "<method name='HandOver'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// Dots become slashes and every other byte that is not a letter or digit becomes an underscore, as
// object path elements allow; e.g. "org.example.my-app" gives
// "/org/example/my_app/single_instance".
std::string object_path(const std::string& id) {
  std::string path = "/";
  for (char c : id) path += c == '.' ? '/' : (g_ascii_isalnum(c) ? c : '_');
  return path + "/single_instance";
}

// The App pointer is used on every HandOver, so the app must outlive the registration; the
// teardown removes it.
struct Listener {
  App* app;
  SingleInstanceHandler handler;
};

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // Any other method gets the standard UnknownMethod error, with the method name as its message.
  if (g_strcmp0(method, "HandOver") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
    return;
  }
  const auto* listener = static_cast<Listener*>(data);
  GVariantIter* iter = nullptr;
  const char* cwd = nullptr;
  // The &s strings are borrowed from parameters, so each argument is copied into args before the
  // iterator is freed.
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const char* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  // A missing working folder reaches the handler as an empty string.
  if (listener->handler) listener->handler(*listener->app, args, cwd ? cwd : "");
  // The later launch waits for this answer, so it ends only once the hand-over was handled.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Hands the command line to the running instance; false when it cannot be reached.
bool hand_over(GDBusConnection* bus, const std::string& id, const std::vector<std::string>& args) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& arg : args) {
    // D-Bus carries UTF-8 only; an argument that is not is handed over with replacements.
    char* text = g_utf8_make_valid(arg.c_str(), static_cast<gssize>(arg.size()));
    g_variant_builder_add(&list, "s", text);
    g_free(text);
  }
  char* cwd_raw = g_get_current_dir();
  // The working folder is made valid UTF-8 too, since D-Bus strings must be.
  char* cwd = g_utf8_make_valid(cwd_raw, -1);
  g_free(cwd_raw);
  GError* error = nullptr;
  // Waits with the default time-out; any error, a time-out included, counts as not reached.
  GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), object_path(id).c_str(), kInterface,
                                                "HandOver", g_variant_new("(ass)", &list, cwd), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_free(cwd);
  if (error) g_error_free(error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

FacilitySetup single_instance(SingleInstanceHandler handler) {
  FacilitySetup facility;
  facility.name = "single instance";
  // The handler is captured by value, and each Listener gets its own copy.
  facility.init = [handler = std::move(handler)](App& app) -> std::expected<void, std::string> {
    GApplication* native = app.native().application;
    const char* id_raw = g_application_get_application_id(native);
    if (!id_raw) return std::unexpected(std::string("the application identifier is not valid"));
    const std::string id = id_raw;
    // Flags can no longer change once the application is registered, so they are set first.
    g_application_set_flags(native, G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(native, nullptr, &error)) {
      // No session bus to claim the name on: this instance runs on its own.
      if (error) g_error_free(error);
      app.use_non_unique_native();
      return {};
    }
    GDBusConnection* bus = g_application_get_dbus_connection(native);
    // Without a connection nothing is exported, and init still succeeds.
    if (!bus) return {};
    if (g_application_get_is_remote(native)) {
      if (hand_over(bus, id, app.args())) {
        app.end_while_building(0);
      } else {
        app.use_non_unique_native();
      }
      return {};
    }

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static because the registration keeps pointing at it; only method calls are served, with no
    // properties.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    auto* listener = new Listener{&app, handler};
    // The object uses the single interface of kIntrospection, and the registration keeps its own
    // reference to that interface's info, so the node can be released right after.
    const guint registration = g_dbus_connection_register_object(
        bus, object_path(id).c_str(), node->interfaces[0], &vtable, listener,
        [](gpointer data) { delete static_cast<Listener*>(data); }, &error);
    g_dbus_node_info_unref(node);
    if (!registration) {
      std::string text = error ? error->message : "?";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    // The connection is referenced so the teardown can still unregister on it later.
    GDBusConnection* held = G_DBUS_CONNECTION(g_object_ref(bus));
    app.add_teardown([held, registration] {
      g_dbus_connection_unregister_object(held, registration);
      g_object_unref(held);
    });
    return {};
  };
  return facility;
}

}  // namespace tarnwick::webview

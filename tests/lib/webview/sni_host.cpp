/*
 * Plays the desktop's notification-area host on the session bus, so tests can inspect an item the
 * application shows. A dedicated thread owns a GLib main context, a private bus connection and the
 * watcher object. Registrations arrive there through on_watcher_call and are appended to
 * State::items under its mutex. Each public query posts a job to that thread, makes blocking bus
 * calls there and fulfils a promise the caller waits on. The constructor returns only after the
 * thread has tried to take the watcher name.
 */
#include "tests/lib/webview/sni_host.hpp"

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::test_gui {
namespace {

// Introspection data for the watcher object; the constructor registers its single interface, and
// the vtable handlers compare against these method and property names.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Ten seconds for every blocking bus call the host makes, so a silent item cannot hold its thread
// forever.
constexpr int kCallTimeoutMs = 10000;

}  // namespace

// Shared through shared_ptr by the SniHost, the host thread and each posted job, so a job still
// queued keeps it alive. `bus` is opened and closed on the thread; `items` is written there and
// read by callers, hence the mutex.
struct SniHost::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  mutable std::mutex mutex;
  std::vector<SniItem> items;
  bool owned = false;
  bool settled = false;
  std::jthread thread;

  // Runs `job` on the host's thread.
  void post(std::function<void()> job) {
    // The job goes to the heap because only a pointer crosses into GLib; the destroy notify
    // deletes it after the single run that G_SOURCE_REMOVE asks for.
    auto* heap = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  GVariant* call(const SniItem& item, const char* interface, const char* method, GVariant* args,
                 const char* reply_type) {
    // Blocks until the reply, an error or the timeout. Errors are dropped, so null stands for any
    // failure, including a reply whose type differs from `reply_type` when one is given.
    return g_dbus_connection_call_sync(bus, item.service.c_str(), item.path.c_str(), interface, method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  }

  // A text (string or object path) property of the item; nothing when the call fails or the
  // property holds something else.
  std::optional<std::string> text_property(const SniItem& item, const char* name) {
    std::optional<std::string> value;
    GVariant* reply = call(item, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) return value;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) {
      value = g_variant_get_string(inner, nullptr);
    }
    g_variant_unref(inner);
    g_variant_unref(reply);
    return value;
  }

  // The item's menu object, whose path is a property of the item.
  std::optional<SniItem> menu_of(const SniItem& item) {
    auto path = text_property(item, "Menu");
    if (!path) return std::nullopt;
    return SniItem{item.service, *path};
  }
};

namespace {

void on_watcher_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<SniHost::State*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* given = nullptr;
    g_variant_get(parameters, "(&s)", &given);
    SniItem item;
    // The argument is either an object path on the caller's own connection, or a bus name whose
    // item sits at the default path: from sender :1.42, "/org/x/Item" gives (:1.42, /org/x/Item)
    // and ":1.42" gives (:1.42, /StatusNotifierItem).
    if (given && given[0] == '/') {
      item.service = sender;
      item.path = given;
    } else {
      item.service = given ? given : sender;
      item.path = "/StatusNotifierItem";
    }
    {
      std::lock_guard lock(state->mutex);
      // Appended without a duplicate check; items() returns them in arrival order.
      state->items.push_back(item);
    }
    // The signal and RegisteredStatusNotifierItems both join service and path with nothing
    // between, e.g. ":1.42/StatusNotifierItem".
    const std::string announced = item.service + item.path;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", announced.c_str()),
                                  nullptr);
  }
  // Every method, RegisterStatusNotifierHost included, gets an empty reply, so callers never wait
  // on the host.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                              GError**, gpointer data) {
  auto* state = static_cast<SniHost::State*>(data);
  // Fixed answers for the two scalar properties; any other name falls through to the item list,
  // the only other property the introspection data declares.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  std::lock_guard lock(state->mutex);
  for (const auto& item : state->items) {
    const std::string entry = item.service + item.path;
    g_variant_builder_add(&list, "s", entry.c_str());
  }
  return g_variant_builder_end(&list);
}

const GDBusInterfaceVTable kWatcherVtable = {on_watcher_call, on_watcher_property, nullptr, {}};

}  // namespace

SniHost::SniHost() : state_(std::make_shared<State>()) {
  auto state = state_;
  std::promise<void> ready;
  auto started = ready.get_future();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  // `ready` is captured by reference, which holds up only because the constructor waits on its
  // future before returning.
  state->thread = std::jthread([state, &ready] {
    // Made thread-default before the connection exists, so the connection and the object
    // registered on it deliver their calls to this context and so to this thread.
    g_main_context_push_thread_default(state->context);
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      // A connection of its own gives the host a bus name distinct from the rest of the process;
      // the message-bus flag has it register with the bus before returning.
      state->bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    // With no session bus or a failed connection, the thread still signals ready and runs its
    // loop, leaving `owned` false.
    if (state->bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      g_dbus_connection_register_object(state->bus, "/StatusNotifierWatcher", node->interfaces[0],
                                        &kWatcherVtable, state.get(), nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        state->owned = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    // Set before the loop runs, so `owned` is final by the time the constructor returns and ok()
    // reads it.
    ready.set_value();
    g_main_loop_run(state->loop);
    if (state->bus) {
      g_dbus_connection_close_sync(state->bus, nullptr, nullptr);
      g_object_unref(state->bus);
    }
    g_main_context_pop_thread_default(state->context);
  });
  started.wait();
}

SniHost::~SniHost() {
  // Quit first so the thread leaves g_main_loop_run and closes the bus; the loop and context are
  // freed only after the join, since the thread uses them to the end.
  g_main_loop_quit(state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool SniHost::ok() const { return state_->owned; }

std::vector<SniItem> SniHost::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

std::future<std::optional<std::string>> SniHost::string_property(SniItem item, std::string name) {
  // The promise sits behind a shared_ptr because std::function needs a copyable callable and a
  // promise can only move.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  auto state = state_;
  state->post([state, promise, item, name] { promise->set_value(state->text_property(item, name.c_str())); });
  return future;
}

std::future<std::optional<std::vector<SniMenuEntry>>> SniHost::menu(SniItem item) {
  auto promise = std::make_shared<std::promise<std::optional<std::vector<SniMenuEntry>>>>();
  auto future = promise->get_future();
  auto state = state_;
  state->post([state, promise, item] {
    std::optional<std::vector<SniMenuEntry>> entries;
    if (const auto menu = state->menu_of(item)) {
      const char* no_properties[] = {nullptr};
      GVariant* layout = state->call(*menu, "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
      if (layout) {
        guint32 revision = 0;
        GVariant* root = nullptr;
        g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
        // Index 2 of the root's (ia{sv}av) holds its children, each boxed in a variant; only this
        // first level is read, and the null out-argument skips the children's own children.
        GVariant* children = g_variant_get_child_value(root, 2);
        // Engaged as soon as a layout arrives, so a menu with no entries gives an empty vector,
        // while a missing Menu property or a failed call gives none.
        entries.emplace();
        GVariantIter iter;
        g_variant_iter_init(&iter, children);
        GVariant* boxed = nullptr;
        while (g_variant_iter_next(&iter, "v", &boxed)) {
          SniMenuEntry entry;
          GVariant* props = nullptr;
          g_variant_get(boxed, "(i@a{sv}@av)", &entry.id, &props, nullptr);
          const char* text = nullptr;
          if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
          const char* type = nullptr;
          if (g_variant_lookup(props, "type", "&s", &type)) entry.type = type;
          gboolean flag = TRUE;
          if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
          flag = TRUE;
          if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
          g_variant_unref(props);
          g_variant_unref(boxed);
          entries->push_back(entry);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
      }
    }
    promise->set_value(entries);
  });
  return future;
}

std::future<bool> SniHost::click(SniItem item, int entry_id) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  auto state = state_;
  state->post([state, promise, item, entry_id] {
    bool sent = false;
    if (const auto menu = state->menu_of(item)) {
      GVariant* reply =
          state->call(*menu, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (reply) {
        sent = true;
        g_variant_unref(reply);
      }
    }
    promise->set_value(sent);
  });
  return future;
}

std::future<bool> SniHost::activate(SniItem item, std::string method) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  auto state = state_;
  state->post([state, promise, item, method] {
    // The item may answer with an error (the protocol lets it ignore activations): what counts is
    // that the call was delivered, which a reply of any kind shows.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        state->bus, item.service.c_str(), item.path.c_str(), "org.kde.StatusNotifierItem", method.c_str(),
        g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // A remote error is the item's own answer; a timeout or a closed connection is a local error
    // and counts as not delivered.
    const bool delivered = reply != nullptr || (error && g_dbus_error_is_remote_error(error));
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    promise->set_value(delivered);
  });
  return future;
}

}  // namespace tarnwick::test_gui

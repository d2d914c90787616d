#include "lib/webview/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>

#include "lib/webview/app.hpp"
#include "lib/webview/main_thread.hpp"
#include "lib/webview/pixbuf.hpp"

namespace tarnwick::webview {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// A file name made of the id's letters and digits only.
std::string file_stem(const std::string& id) {
  std::string stem;
  for (char c : id) stem += g_ascii_isalnum(c) ? c : '_';
  return stem.empty() ? std::string("tray") : stem;
}

std::expected<void, std::string> write_png(const WindowIcon& icon, const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = new_pixbuf(icon);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved) return {};
  std::string text = error ? error->message : "?";
  if (error) g_error_free(error);
  return std::unexpected("image de l'icône : " + text);
}

// The host's activations of the item arrive as method calls that the indicator library does not
// turn into signals of its own: a filter sees them on the way in (on GDBus's worker thread) and
// hands them to the event loop as icon events. Activate is the host's primary (left) click,
// SecondaryActivate its middle click.
struct Activation {
  std::weak_ptr<Tray*> tray;
  void (*deliver)(Tray&, const TrayIconEvent&);
};

// Only what the options themselves get wrong is reported here, before anything is made.
std::expected<void, std::string> check(const TrayOptions& options) {
  if (options.id.empty()) return std::unexpected(std::string("a tray icon needs an id"));
  if (!options.icon.well_formed()) return std::unexpected(std::string("image de l'icône invalide"));
  return {};
}

GDBusMessage* pass_activation(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!interface || !member || std::strcmp(interface, kItemInterface) != 0) return message;
  TrayIconEvent event;
  if (std::strcmp(member, "Activate") == 0) {
    event.button = MouseButton::left;
  } else if (std::strcmp(member, "SecondaryActivate") == 0) {
    event.button = MouseButton::middle;
  } else {
    return message;
  }
  const auto* target = static_cast<Activation*>(data);
  post_to_main([tray = target->tray, deliver = target->deliver, event] {
    if (auto self = tray.lock(); self && *self) deliver(**self, event);
  });
  return message;
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(App& app, TrayOptions options) {
  if (auto valid = check(options); !valid) return std::unexpected(valid.error());
  std::unique_ptr<Tray> tray(new Tray(app, std::move(options)));
  auto image = tray->write_image();
  if (!image) return std::unexpected(image.error());
  tray->build_menu();
  if (auto shown = tray->show_indicator(*image); !shown) return std::unexpected(shown.error());
  tray->listen_for_activations();
  return tray;
}

Tray::Tray(App& app, TrayOptions options)
    : app_(&app), options_(std::move(options)), self_(std::make_shared<Tray*>(this)) {}

std::expected<std::filesystem::path, std::string> Tray::write_image() {
  auto folder = IconFolder::create(g_get_user_runtime_dir());
  if (!folder) return std::unexpected(folder.error());
  folder_.emplace(std::move(*folder));
  std::filesystem::path image = folder_->path() / (file_stem(options_.id) + ".png");
  if (auto written = write_png(options_.icon, image); !written) return std::unexpected(written.error());
  return image;
}

void Tray::build_menu() {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const auto& item : options_.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "tarnwick-menu-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "tarnwick-menu-id"));
                       static_cast<Tray*>(self)->menu_chosen(id ? id : "");
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
  }
  gtk_widget_show_all(menu_);
}

// The icon is named by its file's whole path rather than by a name in an added theme folder:
// the indicator library's fallback for desktops without a StatusNotifier host reads past the end
// of the theme's search path list when it is given a theme folder.
std::expected<void, std::string> Tray::show_indicator(const std::filesystem::path& image) {
  indicator_ =
      app_indicator_new(options_.id.c_str(), image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return std::unexpected(std::string("l'icône de notification n'a pas pu être créée"));
  app_indicator_set_title(indicator_, options_.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// Without a session bus there is no host to click the icon either.
void Tray::listen_for_activations() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  auto* activation =
      new Activation{self_, [](Tray& target, const TrayIconEvent& event) { target.icon_event(event); }};
  filter_ = g_dbus_connection_add_filter(bus_, pass_activation, activation,
                                         [](gpointer data) { delete static_cast<Activation*>(data); });
}

Tray::~Tray() {
  if (self_) *self_ = nullptr;
  if (bus_) {
    if (filter_) g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::menu_chosen(const std::string& id) {
  MenuEvent event{id};
  if (options_.on_menu) options_.on_menu(*app_, event);
  RunEvent run_event(RunEvent::Kind::menu_event);
  app_->dispatch_run_event(run_event);
}

void Tray::icon_event(const TrayIconEvent& event) {
  TrayIconEvent delivered = event;
  delivered.tray_id = options_.id;
  if (options_.on_icon) options_.on_icon(*app_, delivered);
  RunEvent run_event(RunEvent::Kind::tray_icon_event);
  app_->dispatch_run_event(run_event);
}

}  // namespace tarnwick::webview

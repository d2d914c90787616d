#pragma once
// A notification-area icon, shown through the StatusNotifierItem protocol: the indicator, its
// menu, the icon file it is drawn from, and the host's activations turned into icon events. The
// framework's own: callers make an icon through App::create_tray from its options alone.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/webview/icon_folder.hpp"
#include "lib/webview/tray_options.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;

namespace tarnwick::webview {

class Tray {
 public:
  // Shows the icon; fails with the reason when the options or the icon file cannot be used.
  static std::expected<std::unique_ptr<Tray>, std::string> create(App& app, TrayOptions options);
  ~Tray();  // removes the icon, then its folder
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& id() const { return options_.id; }

 private:
  Tray(App& app, TrayOptions options);
  // The steps of create, in their order; each leaves what it made to the destructor.
  std::expected<std::filesystem::path, std::string> write_image();
  void build_menu();
  std::expected<void, std::string> show_indicator(const std::filesystem::path& image);
  void listen_for_activations();

  void menu_chosen(const std::string& id);
  void icon_event(const TrayIconEvent& event);

  App* app_;
  TrayOptions options_;
  std::optional<IconFolder> folder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned filter_ = 0;
  std::shared_ptr<Tray*> self_;  // cleared on destruction; queued host events check it
};

}  // namespace tarnwick::webview

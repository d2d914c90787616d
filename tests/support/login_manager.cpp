#include "tests/support/login_manager.hpp"

#include <fstream>

#include "tests/support/run_program.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarnwick::test_support {
namespace {

std::string write_bus_config(const fs::path& folder) {
  const std::string address = "unix:path=" + (folder / "bus").string();
  std::ofstream(folder / "bus.conf") << "<busconfig>\n"
                                        "  <listen>"
                                     << address
                                     << "</listen>\n"
                                        "  <auth>EXTERNAL</auth>\n"
                                        "  <policy context=\"default\">\n"
                                        "    <allow user=\"*\"/>\n"
                                        "    <allow own=\"*\"/>\n"
                                        "    <allow send_destination=\"*\"/>\n"
                                        "    <allow receive_sender=\"*\"/>\n"
                                        "  </policy>\n"
                                        "</busconfig>\n";
  return address;
}

GDBusConnection* connect(const std::string& address) {
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

// The bus's answer to one of its own methods, or null.
GVariant* ask_bus(GDBusConnection* bus, const char* interface, const char* method, GVariant* arguments) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", interface, method,
                                     arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

bool own_login_manager_name(GDBusConnection* bus) {
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = ask_bus(bus, "org.freedesktop.DBus", "RequestName",
                            g_variant_new("(su)", "org.freedesktop.login1", kDoNotQueue));
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == kPrimaryOwner;
}

bool emit_prepare_for_sleep(GDBusConnection* bus, bool going_to_sleep) {
  if (bus == nullptr) return false;
  return g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "PrepareForSleep",
                                       g_variant_new("(b)", going_to_sleep), nullptr) &&
         g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace

FakeLoginManager::FakeLoginManager()
    : folder_("tw-login-manager"),
      address_(write_bus_config(folder_.path())),
      daemon_(spawn({"dbus-daemon", "--nofork", "--nopidfile",
                     "--config-file=" + (folder_.path() / "bus.conf").string()}),
              Child::by_signal(SIGTERM)),
      bus_variable_("DBUS_SYSTEM_BUS_ADDRESS", address_) {
  if (!daemon_.started() || !eventually([&] { return fs::exists(folder_.path() / "bus"); }, 10s)) return;
  GDBusConnection* owner = connect(address_);
  if (owner == nullptr) return;
  if (!own_login_manager_name(owner)) {
    g_object_unref(owner);
    return;
  }
  login_manager_ = owner;
  impostor_ = connect(address_);
}

FakeLoginManager::~FakeLoginManager() {
  for (GDBusConnection* connection : {login_manager_, impostor_}) {
    if (connection == nullptr) continue;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
}

bool FakeLoginManager::wait_for_listeners(std::size_t count, std::chrono::milliseconds bound) const {
  // The bus's own account of every connection's match rules.
  return eventually(
      [&] {
        GVariant* reply =
            ask_bus(login_manager_, "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr);
        if (reply == nullptr) return false;
        std::size_t listening = 0;
        GVariantIter* connections = nullptr;
        g_variant_get(reply, "(a{sas})", &connections);
        const gchar* name = nullptr;
        GVariantIter* rules = nullptr;
        while (g_variant_iter_next(connections, "{&sas}", &name, &rules)) {
          bool listens = false;
          const gchar* rule = nullptr;
          while (g_variant_iter_next(rules, "&s", &rule))
            listens =
                listens || std::string_view(rule).find("member='PrepareForSleep'") != std::string_view::npos;
          g_variant_iter_free(rules);
          if (listens) ++listening;
        }
        g_variant_iter_free(connections);
        g_variant_unref(reply);
        return listening >= count;
      },
      bound, 20ms);
}

bool FakeLoginManager::announce(bool going_to_sleep) const {
  return emit_prepare_for_sleep(login_manager_, going_to_sleep);
}

bool FakeLoginManager::announce_as_impostor(bool going_to_sleep) const {
  return emit_prepare_for_sleep(impostor_, going_to_sleep);
}

}  // namespace tarnwick::test_support

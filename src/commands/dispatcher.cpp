#include "src/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "src/api/api.hpp"
#include "src/commands/account.hpp"
#include "src/commands/connection.hpp"
#include "src/commands/credentials.hpp"
#include "src/commands/information.hpp"
#include "src/commands/result.hpp"
#include "src/commands/settings.hpp"
#include "src/commands/sign_in.hpp"
#include "src/commands/updates.hpp"

namespace tarnwick::commands {
namespace {

template <std::size_t N>
using Strings = std::array<std::string, N>;
template <std::size_t N>
using Keys = std::array<std::string_view, N>;

void answer(webview::Invocation& call, CommandResult result) {
  if (result) {
    std::move(call.reply).resolve(std::move(*result));
  } else {
    std::move(call.reply).reject(std::move(result.error()));
  }
}

void reject(webview::Invocation& call, std::string error) { std::move(call.reply).reject(std::move(error)); }

// The text arguments under `keys`, read in that order; the first missing or ill-typed one ends
// the reading with the framework's argument error.
template <std::size_t N>
std::expected<Strings<N>, std::string> read_strings(const webview::Invocation& call, const Keys<N>& keys) {
  Strings<N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = webview::string_arg(call, keys[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    values[i] = std::move(*value);
  }
  return values;
}

// ---- tasks -------------------------------------------------------------------------------------
// The task owns the invocation: it reads the supplied state first, then the arguments, awaits the
// body and answers. The dispatcher neither waits for it nor keeps it.

template <class Body>
asio::awaitable<void> plain_task(webview::Invocation call, Body body) {
  answer(call, co_await body(call.app));
}

template <std::size_t N, class Body>
asio::awaitable<void> api_task(webview::Invocation call, Keys<N> keys, Body body) {
  const auto* api = call.app.try_state<api::ApiClient>();
  if (api == nullptr) {
    reject(call, webview::state_missing_text("api", call.name));
    co_return;
  }
  auto args = read_strings(call, keys);
  if (!args) {
    reject(call, std::move(args.error()));
    co_return;
  }
  answer(call, co_await body(call.app, *api, std::move(*args)));
}

template <class Body>
void spawn_plain(webview::Invocation& call, Body body) {
  webview::Runtime& runtime = call.app.runtime();
  runtime.spawn(plain_task(std::move(call), std::move(body)));
}

template <std::size_t N, class Body>
void spawn_api(webview::Invocation& call, Keys<N> keys, Body body) {
  webview::Runtime& runtime = call.app.runtime();
  runtime.spawn(api_task(std::move(call), keys, std::move(body)));
}

using App = webview::AppHandle;
using Api = api::ApiClient;

void run_service_ensure(webview::Invocation& call) {
  spawn_plain(call, [](App app) { return service_ensure(std::move(app)); });
}
void run_vpn_connect(webview::Invocation& call) {
  spawn_api<0>(call, {},
               [](App app, const Api& api, Strings<0>) { return vpn_connect(std::move(app), api); });
}
void run_vpn_disconnect(webview::Invocation& call) {
  spawn_plain(call, [](App app) { return vpn_disconnect(std::move(app)); });
}
void run_vpn_status(webview::Invocation& call) {
  spawn_plain(call, [](App app) { return vpn_status(std::move(app)); });
}
void run_vpn_stats(webview::Invocation& call) {
  spawn_plain(call, [](App app) { return vpn_stats(std::move(app)); });
}

void run_check_update(webview::Invocation& call) {
  spawn_plain(call, [](App app) { return check_update(std::move(app)); });
}
void run_install_update(webview::Invocation& call) {
  spawn_plain(call, [](App app) { return install_update(std::move(app)); });
}

void run_auto_login(webview::Invocation& call) {
  spawn_api<0>(call, {}, [](App app, const Api& api, Strings<0>) { return auto_login(std::move(app), api); });
}
void run_api_login(webview::Invocation& call) {
  spawn_api<2>(call, {"email", "password"}, [](App app, const Api& api, Strings<2> a) {
    return api_login(std::move(app), api, std::move(a[0]), std::move(a[1]));
  });
}
void run_api_register(webview::Invocation& call) {
  spawn_api<4>(call, {"name", "email", "password", "confirm"}, [](App app, const Api& api, Strings<4> a) {
    return api_register(std::move(app), api, std::move(a[0]), std::move(a[1]), std::move(a[2]),
                        std::move(a[3]));
  });
}
void run_api_logout(webview::Invocation& call) {
  spawn_api<0>(call, {}, [](App app, const Api& api, Strings<0>) { return api_logout(std::move(app), api); });
}
void run_api_me(webview::Invocation& call) {
  spawn_api<0>(call, {}, [](App app, const Api& api, Strings<0>) { return api_me(std::move(app), api); });
}

void run_api_plans(webview::Invocation& call) {
  spawn_api<0>(call, {}, [](App app, const Api& api, Strings<0>) { return api_plans(std::move(app), api); });
}
void run_api_config(webview::Invocation& call) {
  spawn_api<0>(call, {}, [](App app, const Api& api, Strings<0>) { return api_config(std::move(app), api); });
}
void run_api_config_generate(webview::Invocation& call) {
  spawn_api<0>(call, {},
               [](App app, const Api& api, Strings<0>) { return api_config_generate(std::move(app), api); });
}
void run_api_checkout(webview::Invocation& call) {
  spawn_api<1>(call, {"plan"}, [](App app, const Api& api, Strings<1> a) {
    return api_checkout(std::move(app), api, std::move(a[0]));
  });
}
void run_api_cancel_subscription(webview::Invocation& call) {
  spawn_api<0>(call, {}, [](App app, const Api& api, Strings<0>) {
    return api_cancel_subscription(std::move(app), api);
  });
}
void run_api_change_password(webview::Invocation& call) {
  spawn_api<2>(call, {"current", "new"}, [](App app, const Api& api, Strings<2> a) {
    return api_change_password(std::move(app), api, std::move(a[0]), std::move(a[1]));
  });
}
void run_api_delete_account(webview::Invocation& call) {
  spawn_api<2>(call, {"password", "confirm"}, [](App app, const Api& api, Strings<2> a) {
    return api_delete_account(std::move(app), api, std::move(a[0]), std::move(a[1]));
  });
}

// ---- inline commands ---------------------------------------------------------------------------

// The settings are registered before the first invocation; should they be missing, the command is
// refused with the framework's state text rather than run on a value nobody else sees.
AppSettings* settings_of(webview::Invocation& call) {
  AppSettings* settings = call.app.try_state<AppSettings>();
  if (settings == nullptr) reject(call, webview::state_missing_text("settings", call.name));
  return settings;
}

template <SettingsFlag Flag>
void run_set(webview::Invocation& call) {
  auto enabled = webview::bool_arg(call, "enabled");
  if (!enabled) return reject(call, std::move(enabled.error()));
  if (AppSettings* settings = settings_of(call)) answer(call, set_flag(*settings, Flag, *enabled));
}

template <SettingsFlag Flag>
void run_status(webview::Invocation& call) {
  if (AppSettings* settings = settings_of(call)) answer(call, flag_status(*settings, Flag));
}

void run_relaunch_elevated(webview::Invocation& call) { answer(call, relaunch_elevated()); }

void run_credentials_get(webview::Invocation& call) { answer(call, credentials_get()); }
void run_credentials_save(webview::Invocation& call) {
  auto args = read_strings<2>(call, {"email", "password"});
  if (!args) return reject(call, std::move(args.error()));
  answer(call, credentials_save((*args)[0], (*args)[1]));
}
void run_credentials_saved(webview::Invocation& call) { answer(call, credentials_saved()); }
void run_credentials_clear(webview::Invocation& call) { answer(call, credentials_clear()); }

void run_autostart_set(webview::Invocation& call) {
  auto enabled = webview::bool_arg(call, "enabled");
  if (!enabled) return reject(call, std::move(enabled.error()));
  answer(call, autostart_set(call.app, *enabled));
}
void run_autostart_status(webview::Invocation& call) { answer(call, autostart_status(call.app)); }

void run_app_info(webview::Invocation& call) { answer(call, app_info()); }
void run_log_app(webview::Invocation& call) {
  auto msg = webview::string_arg(call, "msg");
  if (!msg) return reject(call, std::move(msg.error()));
  answer(call, log_app(*msg));
}
void run_open_url(webview::Invocation& call) {
  auto url = webview::string_arg(call, "url");
  if (!url) return reject(call, std::move(url.error()));
  answer(call, open_url(*url));
}
void run_app_quit(webview::Invocation& call) { answer(call, app_quit(call.app)); }

// ---- the table ---------------------------------------------------------------------------------

struct Command {
  std::string_view name;
  void (*run)(webview::Invocation&);
};

constexpr Command kCommands[] = {
    {"service_ensure", &run_service_ensure},
    {"vpn_connect", &run_vpn_connect},
    {"vpn_disconnect", &run_vpn_disconnect},
    {"vpn_status", &run_vpn_status},
    {"vpn_stats", &run_vpn_stats},
    {"relaunch_elevated", &run_relaunch_elevated},
    {"auto_login", &run_auto_login},
    {"api_login", &run_api_login},
    {"api_register", &run_api_register},
    {"api_logout", &run_api_logout},
    {"api_me", &run_api_me},
    {"api_plans", &run_api_plans},
    {"api_config", &run_api_config},
    {"api_config_generate", &run_api_config_generate},
    {"api_checkout", &run_api_checkout},
    {"api_cancel_subscription", &run_api_cancel_subscription},
    {"api_change_password", &run_api_change_password},
    {"api_delete_account", &run_api_delete_account},
    {"tray_set", &run_set<&AppSettings::close_to_tray>},
    {"tray_status", &run_status<&AppSettings::close_to_tray>},
    {"minimized_set", &run_set<&AppSettings::start_minimized>},
    {"minimized_status", &run_status<&AppSettings::start_minimized>},
    {"autovpn_set", &run_set<&AppSettings::auto_vpn>},
    {"autovpn_status", &run_status<&AppSettings::auto_vpn>},
    {"killswitch_set", &run_set<&AppSettings::kill_switch>},
    {"killswitch_status", &run_status<&AppSettings::kill_switch>},
    {"update_set", &run_set<&AppSettings::auto_update>},
    {"update_status", &run_status<&AppSettings::auto_update>},
    {"credentials_get", &run_credentials_get},
    {"credentials_save", &run_credentials_save},
    {"credentials_saved", &run_credentials_saved},
    {"credentials_clear", &run_credentials_clear},
    {"check_update", &run_check_update},
    {"install_update", &run_install_update},
    {"autostart_set", &run_autostart_set},
    {"autostart_status", &run_autostart_status},
    {"app_info", &run_app_info},
    {"log_app", &run_log_app},
    {"open_url", &run_open_url},
    {"app_quit", &run_app_quit},
};

// Shorter names first, equal lengths by bytes: a lookup is a binary search whose comparisons
// mostly stop at the length.
constexpr bool before(const Command& a, const Command& b) {
  return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}

constexpr auto kByName = [] {
  std::array<Command, std::size(kCommands)> sorted{};
  std::ranges::copy(kCommands, sorted.begin());
  std::ranges::sort(sorted, before);
  return sorted;
}();

static_assert(std::ranges::adjacent_find(kByName, [](const Command& a,
                                                     const Command& b) { return a.name == b.name; }) ==
                  kByName.end(),
              "each command name appears once");

const Command* find_command(std::string_view name) {
  const Command probe{name, nullptr};
  const auto it = std::ranges::lower_bound(kByName, probe, before);
  return it != kByName.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

bool invoke_handler(webview::Invocation& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  command->run(call);
  return true;
}

}  // namespace tarnwick::commands

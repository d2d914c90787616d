#include "client/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "client/api/api.hpp"
#include "client/commands/account.hpp"
#include "client/commands/connection.hpp"
#include "client/commands/credentials.hpp"
#include "client/commands/information.hpp"
#include "client/commands/managed.hpp"
#include "client/commands/result.hpp"
#include "client/commands/settings.hpp"
#include "client/commands/sign_in.hpp"
#include "client/commands/updates.hpp"
#include "lib/autostart/autostart.hpp"
#include "lib/updater/updater.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::commands {
namespace {

using platform::Places;
using webview::AppHandle;
using webview::Invocation;
using Text = std::string;

// How a command runs: inline on the calling thread, answered before the dispatcher returns, or as
// a task on the app's runtime that owns the invocation and answers it when it ends.
enum class Runs { inline_now, task };

// The most arguments one command takes (api_register's four).
constexpr std::size_t kMostArguments = 4;
using Keys = std::array<std::string_view, kMostArguments>;

// One command: its name, its arguments' keys in the order its handler takes them, and the adapter
// made from the rest of its description (how it runs, the arguments' types, the state it needs and
// the handler itself).
struct Command {
  std::string_view name;
  Keys keys;
  void (*run)(const Command&, Invocation&);
};

void answer(Invocation& call, CommandResult result) {
  if (result) {
    std::move(call.reply).resolve(std::move(*result));
  } else {
    std::move(call.reply).reject(std::move(result.error()));
  }
}

void reject(Invocation& call, std::string error) { std::move(call.reply).reject(std::move(error)); }

// ---- what a handler receives -------------------------------------------------------------------

template <class T>
std::expected<T, std::string> argument(const Invocation& call, std::string_view key) {
  if constexpr (std::is_same_v<T, bool>) {
    return webview::bool_arg(call, key);
  } else {
    return webview::string_arg(call, key);
  }
}

// The arguments under the row's keys, read in that order; the first missing or ill-typed one ends
// the reading with the framework's argument error.
template <class... Args>
std::expected<std::tuple<Args...>, std::string> read_arguments(const Invocation& call, const Keys& keys) {
  std::tuple<Args...> values;
  std::string error;
  std::size_t next = 0;
  const auto read = [&]<class T>(T& value) {
    auto read_value = argument<T>(call, keys[next++]);
    if (!read_value) {
      error = std::move(read_value.error());
      return false;
    }
    value = std::move(*read_value);
    return true;
  };
  const bool complete = std::apply([&](Args&... value) { return (read(value) && ...); }, values);
  if (!complete) return std::unexpected(std::move(error));
  return values;
}

// The state a command needs, as its handler's leading parameters: nothing, the app itself, or one
// managed value under the framework's missing-state text.
struct NoState {};

template <class... T>
using Leading = std::expected<std::tuple<T&...>, std::string>;

template <class State>
auto state_of(Invocation& call) {
  if constexpr (std::is_same_v<State, NoState>) {
    return Leading<>();
  } else if constexpr (std::is_same_v<std::remove_const_t<State>, AppHandle>) {
    return Leading<State>(std::tuple<State&>(call.app));
  } else {
    auto value = managed<State>(call.app, call.name);
    if (!value) return Leading<State>(std::unexpected(std::move(value.error())));
    return Leading<State>(std::tuple<State&>(**value));
  }
}

// ---- the one adapter ---------------------------------------------------------------------------
// An inline command reads its arguments before it looks for its state; a task looks for its state
// first. Either way the invocation is answered exactly once.

template <class State, auto handler, class... Args>
void run_inline(const Command& row, Invocation& call) {
  auto args = read_arguments<Args...>(call, row.keys);
  if (!args) return reject(call, std::move(args.error()));
  auto state = state_of<State>(call);
  if (!state) return reject(call, std::move(state.error()));
  answer(call, std::apply(handler, std::tuple_cat(*state, std::move(*args))));
}

template <class State, auto handler, class... Args>
asio::awaitable<void> run_task(const Command& row, Invocation call) {
  auto state = state_of<State>(call);
  if (!state) {
    reject(call, std::move(state.error()));
    co_return;
  }
  auto args = read_arguments<Args...>(call, row.keys);
  if (!args) {
    reject(call, std::move(args.error()));
    co_return;
  }
  // Made before it is awaited: GCC 12 mishandles temporaries built inside the co_await's operand.
  auto body = std::apply(handler, std::tuple_cat(std::tuple<AppHandle>(call.app), *state, std::move(*args)));
  answer(call, co_await std::move(body));
}

template <Runs where, class State, auto handler, class... Args>
void run(const Command& row, Invocation& call) {
  if constexpr (where == Runs::inline_now) {
    run_inline<State, handler, Args...>(row, call);
  } else {
    // The row is in the static table, so the task may keep it; the dispatcher neither waits for
    // the task nor keeps it.
    webview::Runtime& runtime = call.app.runtime();
    runtime.spawn(run_task<State, handler, Args...>(row, std::move(call)));
  }
}

// ---- one helper per kind of row ----------------------------------------------------------------

template <Runs where, class State, auto handler, class... Args, std::size_t N>
constexpr Command row(std::string_view name, const std::string_view (&keys)[N]) {
  static_assert(N == sizeof...(Args) && N <= kMostArguments, "one key per argument");
  Command command{name, {}, &run<where, State, handler, Args...>};
  std::ranges::copy(keys, command.keys.begin());
  return command;
}
template <Runs where, class State, auto handler>
constexpr Command row(std::string_view name) {
  return {name, {}, &run<where, State, handler>};
}

// A task on the runtime; its handler takes the app, then the managed State.
template <class State, auto handler>
constexpr Command task_on(std::string_view name) {
  return row<Runs::task, State, handler>(name);
}

// A task on the API client, whose handler takes the app, the client, then the text arguments.
template <auto handler, class... Args, std::size_t N>
constexpr Command api(std::string_view name, const std::string_view (&keys)[N]) {
  return row<Runs::task, const api::ApiClient, handler, Args...>(name, keys);
}
template <auto handler>
constexpr Command api(std::string_view name) {
  return row<Runs::task, const api::ApiClient, handler>(name);
}

// Inline on the calling thread; the handler takes the State of local_on (the app, or a managed
// value), then the arguments.
template <auto handler, class... Args, std::size_t N>
constexpr Command local(std::string_view name, const std::string_view (&keys)[N]) {
  return row<Runs::inline_now, NoState, handler, Args...>(name, keys);
}
template <auto handler>
constexpr Command local(std::string_view name) {
  return row<Runs::inline_now, NoState, handler>(name);
}
template <class State, auto handler, class... Args, std::size_t N>
constexpr Command local_on(std::string_view name, const std::string_view (&keys)[N]) {
  return row<Runs::inline_now, State, handler, Args...>(name, keys);
}
template <class State, auto handler>
constexpr Command local_on(std::string_view name) {
  return row<Runs::inline_now, State, handler>(name);
}

// The two commands of one switch of the settings.
template <SettingsFlag flag>
CommandResult set_switch(AppSettings& settings, bool enabled) {
  return set_flag(settings, flag, enabled);
}
template <SettingsFlag flag>
CommandResult switch_state(const AppSettings& settings) {
  return flag_status(settings, flag);
}
template <SettingsFlag flag>
constexpr Command switch_set(std::string_view name) {
  return local_on<AppSettings, &set_switch<flag>, bool>(name, {"enabled"});
}
template <SettingsFlag flag>
constexpr Command switch_status(std::string_view name) {
  return local_on<const AppSettings, &switch_state<flag>>(name);
}

// ---- the table ---------------------------------------------------------------------------------

constexpr Command kCommands[] = {
    task_on<const Places, &service_ensure>("service_ensure"),
    api<&vpn_connect>("vpn_connect"),
    task_on<const Places, &vpn_disconnect>("vpn_disconnect"),
    task_on<const Places, &vpn_status>("vpn_status"),
    task_on<const Places, &vpn_stats>("vpn_stats"),
    local_on<const Places, &relaunch_elevated>("relaunch_elevated"),
    api<&auto_login>("auto_login"),
    api<&api_login, Text, Text>("api_login", {"email", "password"}),
    api<&api_register, Text, Text, Text, Text>("api_register", {"name", "email", "password", "confirm"}),
    api<&api_logout>("api_logout"),
    api<&api_me>("api_me"),
    api<&api_plans>("api_plans"),
    api<&api_config>("api_config"),
    api<&api_config_generate>("api_config_generate"),
    api<&api_checkout, Text>("api_checkout", {"plan"}),
    api<&api_cancel_subscription>("api_cancel_subscription"),
    api<&api_change_password, Text, Text>("api_change_password", {"current", "new"}),
    api<&api_delete_account, Text, Text>("api_delete_account", {"password", "confirm"}),
    switch_set<&AppSettings::close_to_tray>("tray_set"),
    switch_status<&AppSettings::close_to_tray>("tray_status"),
    switch_set<&AppSettings::start_minimized>("minimized_set"),
    switch_status<&AppSettings::start_minimized>("minimized_status"),
    switch_set<&AppSettings::auto_vpn>("autovpn_set"),
    switch_status<&AppSettings::auto_vpn>("autovpn_status"),
    switch_set<&AppSettings::kill_switch>("killswitch_set"),
    switch_status<&AppSettings::kill_switch>("killswitch_status"),
    switch_set<&AppSettings::auto_update>("update_set"),
    switch_status<&AppSettings::auto_update>("update_status"),
    local_on<const Places, &credentials_get>("credentials_get"),
    local_on<const Places, &credentials_save, Text, Text>("credentials_save", {"email", "password"}),
    local_on<const Places, &credentials_saved>("credentials_saved"),
    local_on<const Places, &credentials_clear>("credentials_clear"),
    task_on<const updater::Configuration, &check_update>("check_update"),
    task_on<const updater::Configuration, &install_update>("install_update"),
    local_on<const autostart::Autostart, &autostart_set, bool>("autostart_set", {"enabled"}),
    local_on<const autostart::Autostart, &autostart_status>("autostart_status"),
    local<&app_info>("app_info"),
    local_on<const Places, &log_app, Text>("log_app", {"msg"}),
    local<&open_url, Text>("open_url", {"url"}),
    local_on<const AppHandle, &app_quit>("app_quit"),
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
  const Command probe{name, {}, nullptr};
  const auto it = std::ranges::lower_bound(kByName, probe, before);
  return it != kByName.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

bool invoke_handler(webview::Invocation& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  command->run(*command, call);
  return true;
}

}  // namespace tarnwick::commands

/*
 * Implements the update and start-at-log-on commands. Each update command builds a fresh updater
 * from the configuration, moves it into a job run by the runtime's remote(), and unwraps two
 * layers of result: whether the job could run at all, then the updater's own outcome. UpdateInfo
 * with its Record gives the JSON answered for an offered update. The autostart commands call the
 * facility inline and answer its state as read back.
 */
#include "client/commands/updates.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "lib/autostart/autostart.hpp"
#include "lib/json/record.hpp"
#include "lib/updater/updater.hpp"

namespace tarnwick::commands {

// The page's view of an offered update; notes may be absent.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
};

}  // namespace tarnwick::commands

namespace tarnwick::json {

template <>
struct Record<commands::UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::tuple{field("version", &commands::UpdateInfo::version),
                                            field("notes", &commands::UpdateInfo::notes)};
};

}  // namespace tarnwick::json

namespace tarnwick::commands {
namespace {

// Checks again inside the job instead of reusing an earlier check_update answer, so it installs
// whatever is offered at this moment.
std::expected<void, std::string> install(const updater::Updater& updater) {
  auto update = updater.check();
  if (!update) return std::unexpected(update.error());
  // A successful check that finds nothing is an error here, whereas check_update answers null for
  // the same case.
  if (!*update) return std::unexpected(std::string("aucune mise à jour disponible"));
  // No progress reaches the page; on success this does not return.
  return updater.download_and_install(**update);
}

CommandResult state_of(const autostart::Autostart& facility) {
  auto enabled = facility.is_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  // The answer is one bare JSON boolean, so it is written directly.
  return std::string(*enabled ? "true" : "false");
}

}  // namespace

asio::awaitable<CommandResult> check_update(webview::AppHandle app,
                                            const updater::Configuration& configuration) {
  auto updater = configuration.updater();
  if (!updater) co_return std::unexpected(updater.error());
  // The job is named before it is awaited: GCC 12 destroys an init-capturing lambda written inside
  // the co_await's operand twice.
  auto job = [u = std::move(*updater)] { return u.check(); };
  auto ran = co_await app.runtime().remote(std::move(job));
  // ran fails when the job itself could not run; checked then carries the updater's own error.
  if (!ran) co_return std::unexpected(ran.error());
  auto& checked = *ran;
  if (!checked) co_return std::unexpected(checked.error());
  // No newer version is the JSON null, not an error.
  if (!*checked) co_return std::string("null");
  // Copies version and notes out of the offered update into the record that is written.
  co_return json::write(UpdateInfo{(*checked)->version, (*checked)->notes});
}

asio::awaitable<CommandResult> install_update(webview::AppHandle app,
                                              const updater::Configuration& configuration) {
  auto updater = configuration.updater();
  if (!updater) co_return std::unexpected(updater.error());
  // Named before the co_await, as in check_update.
  auto job = [u = std::move(*updater)] { return install(u); };
  auto ran = co_await app.runtime().remote(std::move(job));
  if (!ran) co_return std::unexpected(ran.error());
  // The outer layer failing means the job did not run; the inner one carries install's text, such
  // as the no-update message.
  if (!*ran) co_return std::unexpected(ran->error());
  co_return std::string("null");
}

CommandResult autostart_set(const autostart::Autostart& facility, bool enabled) {
  // The state is read afterwards rather than echoing enabled, so the answer shows what the
  // facility holds after the change.
  auto changed = enabled ? facility.enable() : facility.disable();
  if (!changed) return std::unexpected(changed.error());
  return state_of(facility);
}

CommandResult autostart_status(const autostart::Autostart& facility) { return state_of(facility); }

}  // namespace tarnwick::commands

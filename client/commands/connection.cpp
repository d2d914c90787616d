#include "client/commands/connection.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "client/commands/app_log.hpp"
#include "client/commands/managed.hpp"
#include "client/commands/settings.hpp"
#include "client/service_link/request_client.hpp"
#include "client/service_link/service_start.hpp"
#include "lib/json/record.hpp"
#include "protocol/failure_codes.hpp"

namespace tarnwick::commands {

// The counters and state the page polls; `error` is always null.
struct VpnStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool connected = false;
  std::optional<std::string> error;
};

}  // namespace tarnwick::commands

namespace tarnwick::json {

template <>
struct Record<commands::VpnStats> {
  using T = commands::VpnStats;
  static constexpr std::string_view name = "VpnStats";
  static constexpr auto fields = std::tuple{field("rx_bytes", &T::rx_bytes), field("tx_bytes", &T::tx_bytes),
                                            field("connected", &T::connected), field("error", &T::error)};
};

}  // namespace tarnwick::json

namespace tarnwick::commands {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 90s;
constexpr auto kDisconnectTimeout = 5s;
constexpr auto kStatusTimeout = 3s;

using Outcome = std::expected<request_protocol::Response, std::string>;

// What the page is told of an unreachable service is only that it is not there; a cause that says
// more (another account holds its port) goes to the client's log.
void log_unreachable_cause(const platform::Places& places, const std::string& cause) {
  if (!cause.empty()) write_app_log(places, cause);
}

// `unreachable_cause`, if given, is set as send_request sets it.
asio::awaitable<std::expected<Outcome, std::string>> request_job(webview::AppHandle app,
                                                                 const platform::Places& places,
                                                                 request_protocol::Request request,
                                                                 std::chrono::nanoseconds timeout,
                                                                 std::string* unreachable_cause = nullptr) {
  // A named job: GCC 12 destroys a temporary holding a string twice when it is built inside the
  // co_await expression. The places are borrowed, as the cause is, from the caller, which waits
  // for the job.
  auto job = [&places, request = std::move(request), timeout, unreachable_cause] {
    return service_link::send_request(places, request, timeout, unreachable_cause);
  };
  co_return co_await app.runtime().blocking(std::move(job));
}

// ensure_service on a blocking thread, its cause logged.
asio::awaitable<std::expected<bool, std::string>> ensure_job(webview::AppHandle app,
                                                             const platform::Places& places) {
  std::string cause;
  auto ensured = co_await app.runtime().blocking(
      [&places, &cause] { return service_link::ensure_service(places, &cause); });
  log_unreachable_cause(places, cause);
  co_return ensured;
}

// A job that ended without a result, then an unavailable service, then the request's own error,
// then a refusal of the service (its text, or `refused` without one); null on success.
CommandResult map_change(const std::expected<Outcome, std::string>& job, std::string_view unavailable,
                         const char* refused) {
  if (!job) return std::unexpected("tâche IPC : " + job.error());
  const Outcome& outcome = *job;
  if (!outcome) {
    if (outcome.error() == failure::kServiceUnavailable) return std::unexpected(std::string(unavailable));
    return std::unexpected(outcome.error());
  }
  if (outcome->ok) return std::string("null");
  return std::unexpected(outcome->error.value_or(refused));
}

// The status reply's connected flag when it is true, else nothing.
const request_protocol::Response* connected_reply(const std::expected<Outcome, std::string>& job) {
  if (!job || !*job || (*job)->connected != true) return nullptr;
  return &**job;
}

}  // namespace

asio::awaitable<CommandResult> service_ensure(webview::AppHandle app, const platform::Places& places) {
  const auto job = co_await ensure_job(app, places);
  co_return std::string(job && *job ? "true" : "false");
}

asio::awaitable<CommandResult> vpn_connect(webview::AppHandle app, const api::ApiClient& api) {
  const auto places = managed<const platform::Places>(app, "vpn_connect");
  if (!places) co_return std::unexpected(places.error());
  const auto ensured = co_await ensure_job(app, **places);
  if (!ensured) co_return std::unexpected("tâche IPC : " + ensured.error());
  if (!*ensured) co_return std::unexpected(std::string(failure::kServiceRequired));

  // The API's exchanges wait on a remote server; the first error is dropped in favour of a generated config.
  auto config = co_await app.runtime().remote([&api] { return api.config(); });
  std::string text;
  if (config && *config) {
    text = std::move((*config)->config);
  } else {
    auto generated = co_await app.runtime().remote([&api] { return api.config_generate(); });
    if (!generated) co_return std::unexpected("configuration indisponible : " + generated.error());
    if (!*generated) co_return std::unexpected("configuration indisponible : " + generated->error());
    text = std::move((*generated)->config);
  }

  // Read once, now: a later change of the setting leaves this connection as it is.
  const auto settings = managed<const AppSettings>(app, "vpn_connect");
  if (!settings) co_return std::unexpected(settings.error());
  const bool kill_switch = (*settings)->kill_switch.load(std::memory_order_relaxed);

  // Named for the same reason as in request_job.
  request_protocol::Request request = request_protocol::ConnectRequest{std::move(text), kill_switch};
  const auto job = co_await request_job(app, **places, std::move(request), kConnectTimeout);
  co_return map_change(job, failure::kServiceRequired, "échec connexion");
}

asio::awaitable<CommandResult> vpn_disconnect(webview::AppHandle app, const platform::Places& places) {
  std::string cause;
  const auto job =
      co_await request_job(app, places, request_protocol::DisconnectRequest{}, kDisconnectTimeout, &cause);
  log_unreachable_cause(places, cause);
  co_return map_change(job, "service Tarnwick indisponible", "échec déconnexion");
}

asio::awaitable<CommandResult> vpn_status(webview::AppHandle app, const platform::Places& places) {
  const auto job = co_await request_job(app, places, request_protocol::StatusRequest{}, kStatusTimeout);
  co_return std::string(connected_reply(job) != nullptr ? "true" : "false");
}

asio::awaitable<CommandResult> vpn_stats(webview::AppHandle app, const platform::Places& places) {
  const auto job = co_await request_job(app, places, request_protocol::StatusRequest{}, kStatusTimeout);
  VpnStats stats;
  if (const request_protocol::Response* reply = connected_reply(job)) {
    stats.connected = true;
    stats.rx_bytes = reply->rx.value_or(0);
    stats.tx_bytes = reply->tx.value_or(0);
  }
  co_return json::write(stats);
}

CommandResult relaunch_elevated(const platform::Places& places) {
  const auto started = service_link::relaunch_elevated(places);
  if (!started) return std::unexpected(started.error());
  return std::string("null");
}

}  // namespace tarnwick::commands

/*
 * Acts only on an exit request: it sends a Disconnect to the service, signs out at the API if an
 * ApiClient is in the app's state, then clears the stored token. The sign-out runs as a blocking
 * job on the runtime's remote executor and is awaited on this thread with block_on.
 */
#include "client/shell/exit_cleanup.hpp"

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "client/api/api.hpp"
#include "client/api/token_store.hpp"
#include "client/service_link/request_client.hpp"

namespace tarnwick::shell {
namespace {

asio::awaitable<void> sign_out(asio::thread_pool::executor_type remote, const api::ApiClient* client) {
  auto job = [client] { return client->logout(); };
  auto outcome = co_await webview::Runtime::blocking(remote, std::move(job));
  (void)outcome;  // a failed sign-out changes nothing here
}

}  // namespace

void exit_cleanup(const platform::Places& places, webview::App& app, webview::RunEvent& event) {
  if (event.kind() != webview::RunEvent::Kind::exit_requested) return;

  (void)service_link::send_request(places, request_protocol::Request{request_protocol::DisconnectRequest{}},
                                   std::chrono::seconds(3));

  const auto handle = app.handle();
  // Without a managed ApiClient there is no session to end, so the sign-out is skipped.
  if (const auto* client = handle.try_state<api::ApiClient>()) {
    try {
      auto& runtime = handle.runtime();
      runtime.block_on(sign_out(runtime.remote_executor(), client));
    } catch (...) {
      // The exit goes on whatever the runtime did.
    }
  }

  (void)api::clear_auth_token(places);
}

}  // namespace tarnwick::shell

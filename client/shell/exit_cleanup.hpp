#pragma once
// What every orderly exit leaves behind: no tunnel, no sign-in. Best effort throughout.
#include "lib/webview/app.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::shell {

// On an exit request: Disconnect to the service (3 s), sign-out at the API waited for on this
// thread through the app's runtime, then the session token of `places` deleted; every result
// dropped, the exit never prevented. Every other run event passes without effect.
void exit_cleanup(const platform::Places& places, webview::App& app, webview::RunEvent& event);

}  // namespace tarnwick::shell

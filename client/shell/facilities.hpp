#pragma once
// The updater and start-at-log-on facilities as start-up registers them: each puts the value its
// commands obtain into the managed state while the application is built.
#include "client/shell/context.hpp"
#include "lib/webview/app.hpp"

namespace tarnwick::shell {

// The updater from the build's updater settings and version; no options of its own.
webview::FacilitySetup updater_facility(const BuildSettings& settings);

// The log-on entry for this program, without arguments, named after the product.
webview::FacilitySetup autostart_facility();

}  // namespace tarnwick::shell

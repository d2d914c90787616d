#pragma once
// The updater and start-at-log-on facilities as start-up registers them: each puts the value its
// commands obtain into the managed state while the application is built.
#include "client/shell/context.hpp"
#include "lib/webview/app.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::shell {

// The updater from the build's updater settings and version, its packages below the cache folder
// of `places`; no options of its own.
webview::FacilitySetup updater_facility(const BuildSettings& settings, const platform::Places& places);

// The log-on entry for this program, without arguments, named after the product, in the
// configuration folder of `places`.
webview::FacilitySetup autostart_facility(const platform::Places& places);

}  // namespace tarnwick::shell

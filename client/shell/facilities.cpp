/*
 * Builds named setup steps that, when run with the app, put a service object into its managed
 * state.
 */
#include "client/shell/facilities.hpp"

#include "lib/autostart/autostart.hpp"
#include "lib/updater/updater.hpp"

namespace tarnwick::shell {

webview::FacilitySetup updater_facility(const BuildSettings& settings, const platform::Places& places) {
  // The configuration is built now and copied into the closure, so the setup uses the values given
  // to this call.
  return {"updater",
          [configuration = updater::Configuration{settings.updater, settings.version, places.cache_home, {}}](
              webview::App& app) -> std::expected<void, std::string> {
            app.handle().state().manage(configuration);
            return {};
          }};
}

webview::FacilitySetup autostart_facility(const platform::Places& places) {
  return {"autostart",
          [config_home = places.config_home](webview::App& app) -> std::expected<void, std::string> {
            // The product name is read from the app's context when the setup runs, not when the
            // step is made.
            app.handle().state().manage(
                autostart::Autostart::for_current_program(app.context().product_name, config_home));
            return {};
          }};
}

}  // namespace tarnwick::shell

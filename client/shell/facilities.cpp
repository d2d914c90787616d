#include "client/shell/facilities.hpp"

#include "lib/autostart/autostart.hpp"
#include "lib/updater/updater.hpp"

namespace tarnwick::shell {

webview::FacilitySetup updater_facility(const BuildSettings& settings) {
  return {"updater",
          [configuration = updater::Configuration{settings.updater, settings.version, {}}](
              webview::App& app) -> std::expected<void, std::string> {
            app.handle().state().manage(configuration);
            return {};
          }};
}

webview::FacilitySetup autostart_facility() {
  return {
      "autostart", [](webview::App& app) -> std::expected<void, std::string> {
        app.handle().state().manage(autostart::Autostart::for_current_program(app.context().product_name));
        return {};
      }};
}

}  // namespace tarnwick::shell

#include "src/shell/facilities.hpp"

#include "lib/autostart/autostart.hpp"
#include "lib/updater/updater.hpp"

namespace tarnwick::shell {

webview::Facility updater_facility() {
  return {"updater", [](webview::App& app) -> std::expected<void, std::string> {
            const auto& context = app.context();
            const auto settings = context.facilities.find("updater");
            if (settings == context.facilities.end())
              return std::unexpected(std::string("no updater settings"));
            app.handle().state().manage(updater::Facility{*settings, context.version, {}});
            return {};
          }};
}

webview::Facility autostart_facility() {
  return {
      "autostart", [](webview::App& app) -> std::expected<void, std::string> {
        app.handle().state().manage(autostart::Autostart::for_current_program(app.context().product_name));
        return {};
      }};
}

}  // namespace tarnwick::shell

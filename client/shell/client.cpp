#include "client/shell/client.hpp"

#include <pthread.h>

#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client/api/api.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/commands/settings.hpp"
#include "client/shell/assets.hpp"
#include "client/shell/context.hpp"
#include "client/shell/exit_cleanup.hpp"
#include "client/shell/facilities.hpp"
#include "client/shell/main_window.hpp"
#include "client/shell/tray.hpp"
#include "lib/webview/app.hpp"
#include "lib/webview/single_instance.hpp"
#include "platform/errors/os_error.hpp"

namespace tarnwick::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const BuildSettings* settings = nullptr;
  std::optional<EmbeddedAssets> assets;
  std::expected<webview::Context, std::string> context = std::unexpected(std::string());
};

void* build_on_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->context = build_context(*job->settings, std::move(*job->assets));
  return nullptr;
}

// The context is built on a thread with a large stack of its own, which lives only for that.
// Fails with the process's exit code after writing why.
std::expected<webview::Context, int> build_context_on_thread(const BuildSettings& settings,
                                                             EmbeddedAssets assets) {
  ContextJob job;
  job.settings = &settings;
  job.assets.emplace(std::move(assets));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << platform::system_error_text(rc) << std::endl;
    return std::unexpected(101);
  }
  pthread_setname_np(thread, "tw-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "the generated application context failed during its creation" << std::endl;
    return std::unexpected(101);
  }
  return std::move(*job.context);
}

}  // namespace

int run_client(int argc, char** argv) {
  // First of all, as it catches the exit signals: a session token may be on disk from the last run,
  // and from here on a signal ends the client only through its exit handling.
  webview::Builder builder;
  const BuildSettings settings = build_settings();
  // Facilities in their order: the updater, start at log-on, then the single instance.
  builder.facility(updater_facility(settings));
  builder.facility(autostart_facility());
  builder.facility(webview::single_instance(single_instance_handler));
  builder.manage(commands::AppSettings::load());
  builder.manage(api::ApiClient());
  builder.on_window_event(window_event_handler);
  builder.setup(setup_app);
  builder.invoke_handler(commands::invoke_handler);

  auto context = build_context_on_thread(settings, EmbeddedAssets::embedded());
  if (!context) return context.error();

  auto app = std::move(builder).build(std::move(*context), std::vector<std::string>(argv, argv + argc));
  if (!app) {
    std::cerr << "erreur au lancement de Tarnwick: " << app.error() << std::endl;
    return 101;
  }
  if (auto ended = (*app)->finished()) return *ended;
  return (*app)->run(exit_cleanup);
}

}  // namespace tarnwick::shell

// The main window minimized by the user, and the three ways back to it: a left click on the icon
// (the host's Activate) shows and focuses it but leaves it minimized; the menu's "Ouvrir" and a
// second launch restore it. Xvfb runs no window manager, so the test minimizes the window as one
// does: it unmaps the window without withdrawing it, which the toolkit takes for iconic.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "client/commands/settings.hpp"
#include "client/shell/assets.hpp"
#include "client/shell/context.hpp"
#include "client/shell/main_window.hpp"
#include "client/shell/tray.hpp"
#include "lib/webview/native.hpp"
#include "tests/lib/webview/fixture.hpp"
#include "tests/lib/webview/gui.hpp"
#include "tests/lib/webview/sni_host.hpp"
#include "tests/support/scratch.hpp"

// Last: Xlib's macros would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tarnwick::shell {
namespace {

using test_gui::spin_until;

// The host and this program share the thread's loop: wait for an answer while it turns.
template <typename T>
std::optional<T> answer(std::future<T> pending) {
  if (!spin_until([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
    return std::nullopt;
  return pending.get();
}

Display* x_display(webview::Window& window) {
  return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window.native().window));
}
::Window x_window(webview::Window& window) {
  return GDK_WINDOW_XID(gtk_widget_get_window(window.native().window));
}

bool mapped_on_screen(webview::Window& window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x_display(window), x_window(window), &attributes) != 0 &&
         attributes.map_state == IsViewable;
}
bool minimized(webview::Window& window) {
  GdkWindow* native = gtk_widget_get_window(window.native().window);
  return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
         !mapped_on_screen(window);
}

// Minimizes as a window manager does, then waits until the toolkit sees the window minimized.
bool minimize(webview::Window& window) {
  XUnmapWindow(x_display(window), x_window(window));
  XFlush(x_display(window));
  return spin_until([&] { return minimized(window); });
}

// Lets every request the program sent to the X server, and the server's answers, go through.
void settle(webview::Window& window) {
  for (int round = 0; round < 3; ++round) {
    XSync(x_display(window), False);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

int menu_id(test_gui::SniHost& host, const test_gui::SniItem& item, const std::string& label) {
  auto entries = answer(host.menu(item));
  if (!entries || !*entries) return -1;
  for (const auto& entry : **entries) {
    if (entry.label == label) return entry.id;
  }
  return -1;
}

TEST(TrayClicks, ALeftClickLeavesAMinimizedWindowMinimizedWhileOuvrirAndASecondLaunchRestoreIt) {
  test_gui::SniHost host;
  ASSERT_TRUE(host.ok());
  test_support::TempDir scratch("tray-clicks");
  auto places = platform::places_from_environment();
  places.appdata = scratch.path();
  auto context = build_context(build_settings(), EmbeddedAssets::embedded());
  ASSERT_TRUE(context) << context.error();
  context->identifier = "org.tarnwick.trayclickstest";

  int icon_events = 0;
  webview::Builder builder;
  builder.manage(commands::AppSettings::load(places));
  test_gui::run_in_loop(
      std::move(builder), std::move(*context),
      [&](webview::App& app) {
        ASSERT_TRUE(setup_app(app));
        webview::Window* window = app.window(kMainWindowLabel);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(spin_until([&] { return mapped_on_screen(*window); }));
        ASSERT_TRUE(spin_until([&] { return !host.items().empty(); }));
        const test_gui::SniItem item = host.items().front();

        // A left click: the window stays minimized.
        ASSERT_TRUE(minimize(*window));
        EXPECT_EQ(answer(host.activate(item, "Activate")), true);
        ASSERT_TRUE(spin_until([&] { return icon_events == 1; }));
        settle(*window);
        EXPECT_TRUE(minimized(*window));
        EXPECT_TRUE(window->is_visible());

        // "Ouvrir" restores it.
        const int open = menu_id(host, item, "Ouvrir");
        ASSERT_GE(open, 0);
        EXPECT_EQ(answer(host.click(item, open)), true);
        EXPECT_TRUE(spin_until([&] { return !minimized(*window) && mapped_on_screen(*window); }));

        // So does a second launch.
        ASSERT_TRUE(minimize(*window));
        single_instance_handler(app, {"tarnwick", "--autre"}, "/");
        EXPECT_TRUE(spin_until([&] { return !minimized(*window) && mapped_on_screen(*window); }));
        app.exit(0);
      },
      [&icon_events](webview::App&, webview::RunEvent& event) {
        if (event.kind() == webview::RunEvent::Kind::tray_icon_event) ++icon_events;
      });
  EXPECT_EQ(icon_events, 1);
}

}  // namespace
}  // namespace tarnwick::shell

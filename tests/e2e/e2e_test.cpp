// The whole system on one machine, driven through the real client's page along the road a user
// takes, with each step checked on the other side too: the service's log, the development API's
// log, wireguard-go's handshake, the adapter, the kill switch's effect on the LAN, the client's
// files, the tray's quit and an update signed here and installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/e2e/client_page.hpp"
#include "tests/e2e/demo_system.hpp"
#include "tests/lib/webview/sni_host.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::count;
using test_support::eventually;

// The home view with the account, as the sign-in ends, within `seconds`.
bool signed_in_view(ClientPage& page, int seconds) {
  demo::RoadStep home = demo::road_step("sign-in");
  home.seconds = seconds;
  return demo::reached(page, home, page.account());
}

void sign_in_through_the_form(ClientPage& page, const DemoSystem& system) {
  ASSERT_TRUE(page.take("start-up")) << page.last_error();
  ASSERT_TRUE(page.take("sign-in")) << page.last_error() << system.api_log();
  // "Remember me": the credentials are kept, protected, in the profile.
  EXPECT_TRUE(eventually([&] { return fs::exists(system.client_folder() / "credentials.bin"); }, 15s));
}

void disconnect_and_see_the_adapter_go(ClientPage& page, const DemoSystem& system) {
  const auto disconnects = count(system.service_log(), "requête Disconnect");
  ASSERT_TRUE(page.take("disconnect")) << page.last_error();
  EXPECT_TRUE(eventually([&] { return !system.adapter_present(); }, 15s, 50ms)) << system.service_log();
  EXPECT_GT(count(system.service_log(), "requête Disconnect"), disconnects);
}

std::string page_text(ClientPage& page, const std::string& id) {
  const auto value = page.run("return document.getElementById(" + js(id) + ").textContent;");
  return value && value->is_string() ? value->get<std::string>() : "";
}

// A package signed with the demo build's update key, and the manifest that offers it, published
// where the development API serves /updates/. The installer writes `marker`.
std::string publish_update(const DemoSystem& system, const fs::path& marker) {
  const std::string version = std::to_string(TW_RUNNING_VERSION_MAJOR + 1) + ".0.0";
  const std::string name = "tarnwick-" + version + "-linux-x86_64.run";
  const fs::path package = system.updates_folder() / name;
  std::ofstream(package) << "#!/bin/sh\necho installed >'" << marker.string() << "'\n";
  fs::permissions(package, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path signature = system.scratch() / (name + ".minisig");
  const auto signed_ =
      test_support::run({"minisign", "-S", "-s", (system.build().pki / "update.key").string(), "-m",
                         package.string(), "-x", signature.string(), "-t", "version:" + version});
  EXPECT_EQ(signed_.exit_code, 0) << signed_.out << signed_.err;
  const auto encoded = test_support::run({"base64", "-w0", signature.string()});
  const nlohmann::json manifest = {{"version", version},
                                   {"notes", "Mise à jour de test"},
                                   {"pub_date", "2025-06-01T12:00:00Z"},
                                   {"platforms",
                                    {{"linux-x86_64",
                                      {{"url", "https://" + system.build().web_domain + "/updates/" + name},
                                       {"signature", encoded.out}}}}}};
  // The manifest last, so it never names a package that is not there yet.
  std::ofstream(system.updates_folder() / "latest.json") << manifest.dump();
  return version;
}

int menu_id(test_gui::SniHost& host, const test_gui::SniItem& item, const std::string& label) {
  auto entries = host.menu(item).get();
  if (!entries) return -1;
  for (const auto& entry : *entries) {
    if (entry.label == label) return entry.id;
  }
  return -1;
}

TEST(EndToEnd, TheUsersRoadThroughThePageReachesTheServiceTheApiAndTheServer) {
  const auto build = demo_build_from_environment();
  if (!build)
    GTEST_SKIP() << "TARNWICK_DEMO_BUILD is not set: it names the demo build (scripts/test sets it)";
  ASSERT_TRUE(*build) << build->error();
  DemoSystem system(**build);
  ASSERT_EQ(system.error(), "");
  test_gui::SniHost host;
  ASSERT_TRUE(host.ok());
  const fs::path marker = system.scratch() / "installed";

  {
    SCOPED_TRACE("first start: sign-in, three connections, a resume, sign-out, quit from the tray");
    ClientPage page(system, "page-1.sock");
    ASSERT_TRUE(page.started());
    sign_in_through_the_form(page, system);
    if (HasFatalFailure()) return;
    EXPECT_EQ(count(system.api_log(), "auth/login -> ok"), 1u) << system.api_log();
    // The update check of the sign-in finds nothing newer, and no message shows for it.
    EXPECT_TRUE(eventually(
        [&] { return system.api_log().find("GET /updates/latest.json -> 200") != std::string::npos; }, 30s))
        << system.api_log();
    EXPECT_FALSE(page.until("return !document.getElementById('toast').hidden;", 5))
        << page_text(page, "toast");
    // The renewal date reads as a date, not as the server's text.
    EXPECT_TRUE(
        page.until("const s = document.getElementById('subStatus').textContent;"
                   " return /\\d{4}/.test(s) && !/\\d{4}-\\d{2}-\\d{2}/.test(s);",
                   5))
        << page_text(page, "subStatus");

    // Connect without the kill switch: the tunnel carries a ping to the server's tunnel address.
    ASSERT_TRUE(page.take("connect")) << page.last_error() << system.service_log();
    EXPECT_NE(system.api_log().find("config"), std::string::npos) << system.api_log();
    const auto log = system.service_log();
    EXPECT_NE(log.find("connect début (killswitch=false)"), std::string::npos) << log;
    EXPECT_NE(log.find("serveur joignable, connect OK"), std::string::npos) << log;
    EXPECT_EQ(log.find("kill switch activé"), std::string::npos) << log;
    EXPECT_TRUE(system.adapter_present());
    EXPECT_TRUE(page.take("traffic"));
    EXPECT_GT(system.server_handshake(), 0);
    EXPECT_EQ(page_text(page, "vpnIp"), "10.68.0.2");
    // The page's counters grow with the traffic.
    ASSERT_TRUE(page.take("counters"));
    const std::string rx = page_text(page, "rxStat"), tx = page_text(page, "txStat");
    ASSERT_EQ(
        system.pc().run({"ping", "-c", "5", "-i", "0.2", "-s", "1200", "-W", "2", kTunnelServer}).exit_code,
        0);
    EXPECT_TRUE(page.until("return document.getElementById('rxStat').textContent !== " + js(rx) +
                               " && document.getElementById('txStat').textContent !== " + js(tx) + ";",
                           20))
        << rx << " " << tx;
    disconnect_and_see_the_adapter_go(page, system);

    // The kill switch, switched on in the options, blocks the LAN outside the tunnel while up.
    ASSERT_TRUE(system.ping_from_pc(kLanHost));
    ASSERT_TRUE(page.take("kill-switch")) << page.last_error();
    ASSERT_TRUE(page.take("connect")) << page.last_error() << system.service_log();
    EXPECT_NE(system.service_log().find("connect début (killswitch=true)"), std::string::npos);
    EXPECT_NE(system.service_log().find("kill switch activé"), std::string::npos);
    EXPECT_TRUE(system.ping_from_pc(kTunnelServer));
    EXPECT_FALSE(system.ping_from_pc(kLanHost));

    // A resume from sleep: the service removes the tunnel and its kill switch by itself, and the
    // window follows within 10 s; nothing connects again until the user does.
    ASSERT_TRUE(system.send_resume());
    demo::RoadStep gone = demo::road_step("disconnect");
    gone.seconds = 10;
    EXPECT_TRUE(demo::reached(page, gone, page.account())) << page.last_error() << system.service_log();
    EXPECT_NE(system.service_log().find("réveil détecté"), std::string::npos) << system.service_log();
    EXPECT_TRUE(eventually([&] { return system.ping_from_pc(kLanHost); }, 15s, 100ms));
    EXPECT_TRUE(eventually([&] { return !system.adapter_present(); }, 15s, 50ms));
    ASSERT_TRUE(page.take("connect")) << page.last_error() << system.service_log();
    EXPECT_TRUE(system.ping_from_pc(kTunnelServer));
    disconnect_and_see_the_adapter_go(page, system);
    EXPECT_TRUE(eventually([&] { return system.ping_from_pc(kLanHost); }, 15s, 100ms));

    // Signing out forgets the saved credentials at the API and in the profile.
    ASSERT_TRUE(page.run("document.getElementById('logoutBtn').click(); return true;"));
    ASSERT_TRUE(demo::reached(page, demo::road_step("start-up"), page.account()));
    EXPECT_TRUE(eventually([&] { return !fs::exists(system.client_folder() / "credentials.bin"); }, 15s));
    EXPECT_TRUE(
        eventually([&] { return system.api_log().find("auth/logout -> ok") != std::string::npos; }, 15s));

    // Signed in again with "remember me", then quit from the tray: Disconnect sent, the session
    // token deleted, the saved credentials kept for the next start.
    sign_in_through_the_form(page, system);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(system.client_folder() / "auth_token"));
    std::optional<test_gui::SniItem> item;
    ASSERT_TRUE(eventually(
        [&] {
          const auto items = host.items();
          if (!items.empty()) item = items.back();
          return item.has_value();
        },
        30s, 50ms));
    const auto disconnects = count(system.service_log(), "requête Disconnect");
    const int quit = menu_id(host, *item, "Quitter");
    ASSERT_GE(quit, 0);
    ASSERT_TRUE(host.click(*item, quit).get());
    EXPECT_EQ(page.wait_exit(60s), 0);
    EXPECT_GT(count(system.service_log(), "requête Disconnect"), disconnects);
    EXPECT_FALSE(fs::exists(system.client_folder() / "auth_token"));
    EXPECT_TRUE(fs::exists(system.client_folder() / "credentials.bin"));
  }

  {
    SCOPED_TRACE("second start: signed in from the saved credentials, an update installed");
    const std::string version = publish_update(system, marker);
    const auto logins = count(system.api_log(), "auth/login -> ok");
    ClientPage page(system, "page-2.sock");
    ASSERT_TRUE(page.started());
    // No form: the home view comes straight from the saved credentials.
    ASSERT_TRUE(signed_in_view(page, 90)) << page.last_error() << system.api_log();
    EXPECT_EQ(count(system.api_log(), "auth/login -> ok"), logins + 1) << system.api_log();
    ASSERT_TRUE(
        page.until("return !document.getElementById('updateBanner').hidden"
                   " && document.getElementById('updateText').textContent.includes(" +
                       js(version) + ");",
                   60))
        << page.last_error() << system.api_log();
    ASSERT_TRUE(page.run("document.getElementById('updateBtn').click(); return true;"));
    EXPECT_EQ(page.wait_exit(120s), 0) << system.api_log();
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }, 30s, 50ms));
    EXPECT_EQ(test_support::read_file(marker), "installed\n");
    EXPECT_NE(system.api_log().find("GET /updates/tarnwick-" + version + "-linux-x86_64.run -> 200"),
              std::string::npos)
        << system.api_log();
  }
}

}  // namespace
}  // namespace tarnwick::e2e

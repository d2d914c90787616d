// The real client program under Xvfb, on the test's session bus, in a private network where a
// fake service answers on the service's port: its window and page, the tray menu driven by a
// StatusNotifier host of the test's own, the close and start-up settings, a second launch, and
// the exit handling's Disconnect and token deletion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/client/service_link/fake_service.hpp"
#include "tests/client/shell/x11_windows.hpp"
#include "tests/lib/webview/sni_host.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::test_gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

fs::path client_program() { return test_support::build_bin() / "tarnwick"; }

// The client's own folders in a scratch folder, named by the variables the client reads at its
// start; settings written before it starts.
class ClientHome {
 public:
  explicit ClientHome(const std::string& settings_json = "")
      : dir_("client-test"),
        appdata_("APPDATA", (dir_.path() / "appdata").string()),
        home_("HOME", dir_.path().string()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
        cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        runtime_("XDG_RUNTIME_DIR", dir_.path().string()),
        temp_("TMPDIR", dir_.path().string()),
        // Should the service check ever start the service, it finds no stand-in tools and no state.
        programdata_("TARNWICK_PROGRAMDATA", (dir_.path() / "programdata").string()),
        system32_("TARNWICK_SYSTEM32", (dir_.path() / "system32").string()),
        // The request token of the exit's Disconnect goes to the account's profile, kept here.
        users_("TARNWICK_USERS", (dir_.path() / "users").string()) {
    fs::create_directories(folder());
    if (!settings_json.empty()) std::ofstream(folder() / "settings.json") << settings_json;
    // A session token left from the sign-in: the exit handling must delete it.
    std::ofstream(folder() / "auth_token") << "jeton";
  }
  fs::path folder() const { return dir_.path() / "appdata" / "Tarnwick"; }
  // The request token's folder of the account the test runs as (root).
  fs::path token_folder() const { return dir_.path() / "users" / "root" / ".config" / "Tarnwick"; }

 private:
  test_support::TempDir dir_;
  test_support::ScopedEnv appdata_, home_, data_, cache_, config_, runtime_, temp_, programdata_, system32_,
      users_;
};

// A running client, ended by the test (or killed when the test failed half-way).
class Client {
 public:
  Client() : process_(test_support::spawn({client_program().string()})) {}
  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }
  // The exit code once it ended within `timeout`, else none.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    return process_.wait_for(timeout).transform(test_support::exit_code_of);
  }

 private:
  test_support::Child process_;
};

std::optional<XWindow> wait_for_window(bool mapped) {
  std::optional<XWindow> window;
  test_support::eventually(
      [&] {
        window = find_window("Tarnwick");
        return window && window->mapped == mapped;
      },
      30s, 50ms);
  return window && window->mapped == mapped ? window : std::nullopt;
}

std::optional<SniItem> wait_for_item(const SniHost& host) {
  std::optional<SniItem> item;
  test_support::eventually(
      [&] {
        auto items = host.items();
        if (!items.empty()) item = items.front();
        return item.has_value();
      },
      30s, 50ms);
  return item;
}

int menu_id(SniHost& host, const SniItem& item, const std::string& label) {
  auto entries = host.menu(item).get();
  if (!entries) return -1;
  for (const auto& entry : *entries) {
    if (entry.label == label) return entry.id;
  }
  return -1;
}

bool disconnect_seen(const test::FakeService& service) {
  for (const auto& line : service.lines()) {
    if (line.find("Disconnect") != std::string::npos) return true;
  }
  return false;
}

TEST(Client, ShowsItsPageAndTrayLivesInTheTrayAndQuitsThroughTheExitHandling) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  SniHost host;
  ASSERT_TRUE(host.ok());
  test::FakeService service("{\"ok\":true}\n");
  ASSERT_TRUE(service.ok());
  ClientHome home;
  Client client;
  ASSERT_TRUE(client.started());

  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << "no window titled Tarnwick was shown";
  EXPECT_EQ(window->width, 960);
  EXPECT_EQ(window->height, 640);
  // The page's start-up reached the dispatcher: its service check probed the service.
  EXPECT_TRUE(test_support::eventually([&] { return service.probes() > 0; }, 30s));
  // The page has drawn itself (a blank view is one colour); keep a picture of it in the build tree.
  EXPECT_TRUE(test_support::eventually([&] { return colours_shown(*window) > 50; }, 30s, 100ms));
  const fs::path shot = test_support::build_bin().parent_path() / "client-screenshots" / "main.png";
  EXPECT_TRUE(screenshot(*window, shot)) << shot;

  // The icon: its title, and its menu of two items.
  auto item = wait_for_item(host);
  ASSERT_TRUE(item);
  EXPECT_EQ(host.string_property(*item, "Title").get(), "Tarnwick");
  // The image is the default window icon, written where the host can read it.
  const auto icon = host.string_property(*item, "IconName").get();
  ASSERT_TRUE(icon);
  EXPECT_TRUE(fs::path(*icon).extension() == ".png" && fs::file_size(*icon) > 0) << *icon;
  auto entries = host.menu(*item).get();
  ASSERT_TRUE(entries);
  std::vector<std::string> labels;
  for (const auto& entry : *entries) {
    if (entry.visible && entry.type != "separator") labels.push_back(entry.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Ouvrir", "Quitter"}));

  // Closing hides the window (close_to_tray is on by default) and the client goes on.
  send_close(*window);
  ASSERT_TRUE(wait_for_window(false));
  EXPECT_FALSE(client.wait_exit(0ms));
  // "Ouvrir" brings it back.
  ASSERT_TRUE(host.click(*item, menu_id(host, *item, "Ouvrir")).get());
  window = wait_for_window(true);
  ASSERT_TRUE(window);
  // The host's primary activation (a left click) shows a hidden window too.
  send_close(*window);
  ASSERT_TRUE(wait_for_window(false));
  EXPECT_TRUE(host.activate(*item, "Activate").get());
  ASSERT_TRUE(wait_for_window(true));

  // A second launch hands over to this one and ends with 0; the window comes forward.
  send_close(*window);
  ASSERT_TRUE(wait_for_window(false));
  auto second = test_support::run({client_program().string(), "--autre", "argument"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(wait_for_window(true));

  // "Quitter": the exit handling disconnects and deletes the session token, the client ends with 0.
  EXPECT_FALSE(disconnect_seen(service));
  ASSERT_TRUE(host.click(*item, menu_id(host, *item, "Quitter")).get());
  EXPECT_EQ(client.wait_exit(60s), 0);
  EXPECT_TRUE(disconnect_seen(service));
  EXPECT_FALSE(fs::exists(home.folder() / "auth_token"));
}

// Named pipes in place of the files the start-up and the page's first calls read: nobody writes
// them, so a read that waited would hold the start or the commands for ever.
TEST(Client, ProfileFilesThatAreNamedPipesNeitherHoldTheStartNorTheCommands) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  SniHost host;
  ASSERT_TRUE(host.ok());
  test::FakeService service("{\"ok\":true}\n");
  ClientHome home;
  fs::create_directories(home.token_folder());
  for (const fs::path& file : {home.folder() / "settings.json", home.folder() / "credentials.bin",
                               home.token_folder() / "ipc_token"}) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
  }
  Client client;
  EXPECT_TRUE(wait_for_window(true));
  // The page's start-up asked for the saved credentials and then the service's status.
  EXPECT_TRUE(
      test_support::eventually([&] { return service.probes() > 0 || !service.lines().empty(); }, 30s));
  auto item = wait_for_item(host);
  ASSERT_TRUE(item);
  ASSERT_TRUE(host.click(*item, menu_id(host, *item, "Quitter")).get());
  EXPECT_EQ(client.wait_exit(60s), 0);
}

TEST(Client, StartMinimizedKeepsTheWindowHiddenUntilTheTrayShowsIt) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  SniHost host;
  ASSERT_TRUE(host.ok());
  test::FakeService service("{\"ok\":true}\n");
  ClientHome home("{\"start_minimized\":true}");
  Client client;
  auto item = wait_for_item(host);
  ASSERT_TRUE(item);
  // Setup is over (the icon comes after the window) and the page runs hidden: it probes the service.
  EXPECT_TRUE(test_support::eventually([&] { return service.probes() > 0; }, 30s));
  auto window = find_window("Tarnwick");
  EXPECT_TRUE(!window || !window->mapped);
  ASSERT_TRUE(host.click(*item, menu_id(host, *item, "Ouvrir")).get());
  EXPECT_TRUE(wait_for_window(true));
  ASSERT_TRUE(host.click(*item, menu_id(host, *item, "Quitter")).get());
  EXPECT_EQ(client.wait_exit(60s), 0);
}

TEST(Client, WithoutCloseToTrayClosingTheWindowEndsTheClientThroughTheExitHandling) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  SniHost host;
  test::FakeService service("{\"ok\":true}\n");
  ClientHome home("{\"close_to_tray\":false}");
  Client client;
  auto window = wait_for_window(true);
  ASSERT_TRUE(window);
  send_close(*window);
  EXPECT_EQ(client.wait_exit(60s), 0);
  EXPECT_TRUE(disconnect_seen(service));
  EXPECT_FALSE(fs::exists(home.folder() / "auth_token"));
}

std::vector<pid_t> web_processes(pid_t client) {
  std::vector<pid_t> found;
  for (const pid_t pid : test_support::descendants(client)) {
    // The kernel keeps 15 characters of "WebKitWebProcess".
    if (test_support::program_name(pid) == "WebKitWebProces") found.push_back(pid);
  }
  return found;
}

// For 20 s, every 50 ms, each web process of the client is killed once its page has started (the
// page called on the service since the process showed), as a page that crashes at every start
// ends: the client lives on with its window and its icon, gives the page back only a few times,
// and the icon's "Quitter" still runs the exit handling. (A web process killed within its first
// milliseconds, before it has told WebKit its pid, is one WebKit itself ends the whole program
// for, whatever the program does.)
TEST(Client, OutlivesAWebProcessThatDiesAtEveryStartAndStillQuitsThroughTheExitHandling) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  SniHost host;
  ASSERT_TRUE(host.ok());
  test::FakeService service("{\"ok\":true}\n");
  ClientHome home;
  Client client;
  ASSERT_TRUE(wait_for_window(true));
  auto item = wait_for_item(host);
  ASSERT_TRUE(item);

  const auto page_calls = [&service] { return service.probes() + static_cast<int>(service.lines().size()); };
  std::set<pid_t> seen, killed;  // a killed process shows until WebKit has reaped it
  int calls_when_seen = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && !client.wait_exit(0ms)) {
    for (const pid_t pid : web_processes(client.pid())) {
      if (seen.insert(pid).second) {
        calls_when_seen = page_calls();
      } else if (page_calls() > calls_when_seen && !killed.contains(pid) && ::kill(pid, SIGKILL) == 0) {
        killed.insert(pid);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(killed.size(), 1u);
  ASSERT_FALSE(client.wait_exit(0ms)) << "the client ended under its crashing page";
  // The first page and five more, then the window keeps its text in place of the page.
  EXPECT_LE(killed.size(), 6u);
  EXPECT_TRUE(wait_for_window(true));

  ASSERT_TRUE(host.click(*item, menu_id(host, *item, "Quitter")).get());
  EXPECT_EQ(client.wait_exit(60s), 0);
  EXPECT_TRUE(disconnect_seen(service));
  EXPECT_FALSE(fs::exists(home.folder() / "auth_token"));
}

// A session bus of the test's own that takes the client's first connection and holds it, so the
// test knows the client is in the midst of its start-up; let go, the connection fails, and the
// client carries on without a bus, as an instance of its own.
class HeldBus {
 public:
  explicit HeldBus(const fs::path& socket_path)
      : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
        address_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 4) == 0;
  }
  ~HeldBus() { let_go(); }
  bool ok() const { return ok_; }
  // True once a connection came, within the bound.
  bool wait_for_caller(std::chrono::milliseconds timeout) {
    test_support::eventually(
        [this] {
          caller_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          return caller_ >= 0;
        },
        timeout, 5ms);
    return caller_ >= 0;
  }
  void let_go() {
    for (int* fd : {&caller_, &listener_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  int listener_;
  int caller_ = -1;
  bool ok_ = false;
  test_support::ScopedEnv address_;
};

// A SIGTERM while the client still starts, long before its event loop runs (its first call on the
// session bus is answered by nobody yet): the exit handling runs all the same once the loop does.
TEST(Client, ASigtermWhileItStartsEndsItThroughTheExitHandling) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  test::FakeService service("{\"ok\":true}\n");
  ClientHome home;
  HeldBus bus(home.folder() / "bus");
  ASSERT_TRUE(bus.ok());
  Client client;
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(bus.wait_for_caller(60s)) << "the client never called on the session bus";
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  bus.let_go();
  EXPECT_EQ(client.wait_exit(60s), 0);
  EXPECT_TRUE(disconnect_seen(service));
  EXPECT_FALSE(fs::exists(home.folder() / "auth_token"));
}

}  // namespace
}  // namespace tarnwick::test_gui

// The service check and `tarnwick --install-service` against the `sc` stand-in and the real
// tarnwick-service, and the elevated relaunch against a recording and the real `powershell`, all
// in a network namespace of the test's own.
#include "client/service_link/service_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/service_link/request_client.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::test_support::eventually;
using tarnwick::test_support::read_file;
using tarnwick::test_support::RunResult;
using tarnwick::test_support::ScopedEnv;
using tarnwick::test_support::ServiceFolders;

namespace tarnwick::service_link {
namespace {

const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

const std::string kTrying = "service injoignable — tentative de démarrage";
const std::string kRestarted = "service redémarré avec succès";
const std::string kStillDown = "service toujours injoignable après démarrage";

using test_support::build_bin;

// The service check's own lines in the service log (which the service writes to as well),
// without their time stamps.
std::vector<std::string> check_lines(const std::string& log) {
  std::vector<std::string> out;
  for (std::string& message : test_support::log_messages(log)) {
    if (message == kTrying || message == kRestarted || message == kStillDown)
      out.push_back(std::move(message));
  }
  return out;
}

std::vector<std::string> records(const std::string& bytes) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : bytes) {
    if (c == '\0') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return out;
}

class ServiceStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::PrivateNetwork::ready());
    ASSERT_TRUE(fs::is_directory(build_bin() / "system32")) << build_bin();
    ASSERT_TRUE(folders_.ok());
  }
  void TearDown() override {
    // Whatever a test registered and started goes with it.
    sc({"stop", request_protocol::kServiceName});
    eventually(
        [&] {
          return sc({"query", request_protocol::kServiceName}).out.find("RUNNING") == std::string::npos;
        },
        10s, 50ms);
    sc({"delete", request_protocol::kServiceName});
  }

  RunResult sc(std::vector<std::string> args) const {
    args.insert(args.begin(), (build_bin() / "system32" / "sc").string());
    return test_support::run(args);
  }
  std::string log() const { return folders_.service_log(); }
  bool answers_status() const {
    const auto reply = send_request(places_, request_protocol::StatusRequest{}, 3s);
    return reply && reply->ok && reply->connected == false;
  }
  bool wait_stopped() const {
    return eventually(
        [&] {
          return sc({"query", request_protocol::kServiceName}).out.find("STOPPED") != std::string::npos;
        },
        10s, 50ms);
  }

  ServiceFolders folders_{"tw-service-start"};
  const fs::path root_ = folders_.root();
  // For the programs the test starts (the client, the relaunch probe), which read it at their start.
  ScopedEnv system32_{"TARNWICK_SYSTEM32", (build_bin() / "system32").string()};
  // The check run here, as the client running as root sees its folders.
  const platform::Places places_ = [this] {
    auto places = folders_.for_client(platform::places_from_environment());
    places.system32 = build_bin() / "system32";
    return places;
  }();
};

TEST_F(ServiceStartTest, NotInstalledTheCheckWaitsItsEightSecondsAndGivesUp) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ensure_service(places_));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 8.6);  // first probe, 8 s of probes from the end of `sc start`, the last probe
  EXPECT_EQ(check_lines(log()), (std::vector<std::string>{kTrying, kStillDown}));
  EXPECT_EQ(log().find("\n["), log().rfind("\n[")) << "two lines, nothing else";
}

TEST_F(ServiceStartTest, InstallationModeIsChosenByTheExactSwitchAndNeedsTheServiceProgram) {
  // A copy of the client alone in its folder.
  const fs::path lonely = root_ / "lonely";
  fs::create_directories(lonely);
  const fs::path client = lonely / "tarnwick";
  fs::copy_file(build_bin() / "tarnwick", client);
  const std::string missing = "binaire service introuvable : " + (lonely / kServiceProgram).string() + "\n";
  // Anything but the exact switch starts the windowed client, which ends here without a display.
  const std::string windowed = "erreur au lancement de Tarnwick: cannot open display: \n";
  test_support::ScopedEnv no_display("DISPLAY", "");
  test_support::ScopedEnv no_wayland("WAYLAND_DISPLAY", "");
  test_support::ScopedEnv x11_only("GDK_BACKEND", "x11");

  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{client.string(), "--install-service"}, missing},
      {{client.string(), "first", "--install-service", "last"}, missing},
      {{"bash", "-c", "exec -a --install-service \"$0\"", client.string()}, missing},
      {{client.string(), "--Install-service"}, windowed},
      {{client.string(), "--install-service=1"}, windowed},
      {{client.string(), "-install-service"}, windowed},
      {{client.string()}, windowed},
  };
  for (const auto& [argv, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const auto result = test_support::run(argv);
    EXPECT_EQ(result.exit_code, err == windowed ? 101 : 1);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(sc({"query", request_protocol::kServiceName}).exit_code, 1060 & 0xff);  // nothing was registered
}

TEST_F(ServiceStartTest, InstallStartCheckAndRestart) {
  const std::string client = (build_bin() / "tarnwick").string();
  auto installed = test_support::run({client, "--install-service"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  // `sc start` returns once the program has taken its start, as the platform's does: RUNNING is
  // the service's own report, which comes a moment later.
  std::string registered;
  EXPECT_TRUE(eventually(
      [&] {
        registered = sc({"query", request_protocol::kServiceName}).out;
        return registered.find("RUNNING") != std::string::npos;
      },
      60s, 50ms))
      << registered;
  // Registered on demand, under its display name, with the quoted path of the program beside the client.
  const std::string config =
      read_file(root_ / "programdata" / "ServiceControlManager" / "tarnwickservice" / "config");
  for (const std::string& line :
       {"binPath=\"" + (build_bin() / kServiceProgram).string() + "\"\n", std::string("start=demand\n"),
        std::string("DisplayName=Tarnwick Service\n")}) {
    EXPECT_NE(config.find(line), std::string::npos) << config;
  }
  ASSERT_TRUE(eventually([&] { return answers_status(); }, 60s, 100ms));

  {
    // Listening: one probe, no log line, and `sc` is not run (a recording one stands ready).
    const fs::path fake = root_ / "fake32";
    fs::create_directories(fake);
    std::ofstream(fake / "sc") << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "sc.rec").string() << "'\n";
    fs::permissions(fake / "sc", fs::perms::owner_all);
    auto recording = places_;
    recording.system32 = fake;
    const std::string before = log();
    EXPECT_TRUE(ensure_service(recording));
    EXPECT_FALSE(fs::exists(root_ / "sc.rec"));
    EXPECT_EQ(log(), before);
  }

  // Already running: the create step finds it registered and goes on, the start step fails.
  const auto again = test_support::run({client, "--install-service"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(
      again.err,
      "échec démarrage service : [SC] StartService FAILED 1056:\n\nAn instance of the service is already "
      "running.\n\n\n");

  // Installed but stopped: the check starts it.
  ASSERT_EQ(sc({"stop", request_protocol::kServiceName}).exit_code, 0);
  ASSERT_TRUE(wait_stopped());
  EXPECT_TRUE(ensure_service(places_));
  EXPECT_EQ(check_lines(log()), (std::vector<std::string>{kTrying, kRestarted}));
  EXPECT_TRUE(answers_status());

  // Registered and stopped: the installation keeps the registration and starts it.
  ASSERT_EQ(sc({"stop", request_protocol::kServiceName}).exit_code, 0);
  ASSERT_TRUE(wait_stopped());
  installed = test_support::run({client, "--install-service"});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_TRUE(eventually([&] { return answers_status(); }, 60s, 100ms));
}

TEST_F(ServiceStartTest, InstallationStopsAtACreateRefusedForAnotherReasonThanExisting) {
  // The service manager cannot make the service's record: a file holds its place.
  const fs::path records = root_ / "programdata" / "ServiceControlManager";
  fs::create_directories(records);
  std::ofstream(records / "tarnwickservice") << "pas un dossier";
  const auto installed = test_support::run({(build_bin() / "tarnwick").string(), "--install-service"});
  EXPECT_EQ(installed.exit_code, 1);
  EXPECT_EQ(installed.err,
            "échec création service : [SC] CreateService FAILED 5:\n\nAccess is denied.\n\n\n");
  EXPECT_EQ(installed.out, "");
}

TEST_F(ServiceStartTest, RelaunchHandsTheExactPathToPowershell) {
  const fs::path folder = root_ / "it's here";
  fs::create_directories(folder);
  const fs::path probe = folder / "relaunch_probe";
  fs::copy_file(build_bin() / "relaunch_probe", probe);

  // A recording powershell: its arguments, each ended by a NUL.
  const fs::path fake = root_ / "fake32";
  fs::create_directories(fake);
  const fs::path rec = root_ / "powershell.rec";
  std::ofstream(fake / "powershell") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '"
                                     << rec.string() << ".part' && mv '" << rec.string() << ".part' '"
                                     << rec.string() << "'\n";
  fs::permissions(fake / "powershell", fs::perms::owner_all);
  {
    ScopedEnv recording("TARNWICK_SYSTEM32", fake.string());
    const auto result = test_support::run({probe.string()});
    EXPECT_EQ(result.out, "ok");
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(rec); }, 60s));
  const std::string quoted = (root_ / "it''s here" / "relaunch_probe").string();
  EXPECT_EQ(records(read_file(rec)),
            (std::vector<std::string>{
                "-NoProfile", "-WindowStyle", "Hidden", "-Command",
                "Start-Process -FilePath '" + quoted + "' -ArgumentList '--install-service' -Verb RunAs"}));

  // The real stand-in starts exactly that program with the switch.
  const fs::path elevated = root_ / "elevated.rec";
  {
    ScopedEnv record("PROBE_RECORD", elevated.string());
    EXPECT_EQ(test_support::run({probe.string()}).out, "ok");
  }
  ASSERT_TRUE(eventually([&] { return records(read_file(elevated)).size() == 2; }, 60s));
  EXPECT_EQ(records(read_file(elevated)), (std::vector<std::string>{probe.string(), "--install-service"}));

  // Without any powershell to start.
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  ScopedEnv no_system32("TARNWICK_SYSTEM32", empty.string());
  ScopedEnv no_path("PATH", empty.string());
  const auto result = test_support::run({probe.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "relance : No such file or directory");
}

}  // namespace
}  // namespace tarnwick::service_link

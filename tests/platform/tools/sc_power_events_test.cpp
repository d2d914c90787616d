// The `sc` stand-in's supervisor sends the power events of the machine's sleeps, as the login
// manager announces them on a bus of the test's own, to a running service that accepts power
// events, and to no other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_folder.hpp"
#include "tests/support/login_manager.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::test_support::eventually;
using tarnwick::test_support::FakeLoginManager;
using tarnwick::test_support::read_file;
using tarnwick::test_support::RunResult;
using tarnwick::test_support::ServiceFolders;

namespace {

using tarnwick::test_support::build_bin;

class ScPowerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root to start services";
    ASSERT_TRUE(folders_.ok());
    ASSERT_TRUE(login_manager_.ok());
  }
  void TearDown() override {
    for (const auto& name : started_) {
      sc({"stop", name});
      if (!wait_for(name, "STOPPED")) ADD_FAILURE() << name << " did not stop";
      sc({"delete", name});
    }
  }

  static RunResult sc(std::vector<std::string> args) {
    args.insert(args.begin(), (build_bin() / "system32" / "sc").string());
    return tarnwick::test_support::run(args);
  }
  static bool wait_for(const std::string& name, const std::string& state) {
    return eventually([&] { return sc({"query", name}).out.find(state) != std::string::npos; }, 60s, 20ms);
  }
  fs::path record_of(const std::string& name) const { return folders_.root() / (name + ".controls"); }
  fs::path manager_folder_of(const std::string& name) const {
    return folders_.programdata() / "ServiceControlManager" / name;
  }

  // A recording service that accepts the controls of `mask`.
  void start_recorder(const std::string& name, unsigned mask) {
    const std::string binary = "\"" + (build_bin() / "power_event_recorder").string() + "\" " +
                               std::to_string(mask) + " " + record_of(name).string();
    ASSERT_EQ(sc({"create", name, "binPath=", binary}).exit_code, 0);
    const auto started = sc({"start", name});
    ASSERT_EQ(started.exit_code, 0) << started.out;
    started_.push_back(name);
    ASSERT_TRUE(wait_for(name, "RUNNING"));
  }

  // Members go in reverse order: the services stop before the bus and the folders go.
  ServiceFolders folders_{"tw-sc-power"};
  FakeLoginManager login_manager_;
  std::vector<std::string> started_;
};

TEST_F(ScPowerEventsTest, EachSleepReachesOnlyARunningServiceThatAcceptsPowerEvents) {
  ASSERT_NO_FATAL_FAILURE(start_recorder("accepting", 0x45));
  ASSERT_NO_FATAL_FAILURE(start_recorder("refusing", 0x05));
  ASSERT_TRUE(login_manager_.wait_for_listeners(2, 10s));

  // Only the owner of the login manager's name speaks for it.
  ASSERT_TRUE(login_manager_.announce_as_impostor(true));
  ASSERT_TRUE(login_manager_.announce_as_impostor(false));
  const std::string one_sleep = "13 4\n13 18\n";  // suspend, then the resume the platform always sends
  for (const std::string& after : {one_sleep, one_sleep + one_sleep}) {
    ASSERT_TRUE(login_manager_.announce(true));
    ASSERT_TRUE(login_manager_.announce(false));
    EXPECT_TRUE(eventually([&] { return read_file(record_of("accepting")) == after; }, 10s))
        << read_file(record_of("accepting"));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_file(record_of("accepting")), one_sleep + one_sleep);
  EXPECT_FALSE(fs::exists(record_of("refusing")));

  // The refusing service was there all along and gets what it accepts; each supervisor ends with
  // its service, its watch included, so the records of services marked for deletion go.
  for (const std::string name : {"accepting", "refusing"}) {
    ASSERT_EQ(sc({"delete", name}).exit_code, 0);
    ASSERT_EQ(sc({"stop", name}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(manager_folder_of(name)); }, 10s)) << name;
  }
  started_.clear();
  EXPECT_EQ(read_file(record_of("refusing")), "1 0\n");
}

}  // namespace

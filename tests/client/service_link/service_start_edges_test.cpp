// The edges of the service check and the installation: a service that starts listening during
// the very last probe, and a program folder whose name no quoted image path can carry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "client/service_link/service_start.hpp"
#include "tests/client/service_link/fake_service.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::test_support::eventually;
using tarnwick::test_support::ScopedEnv;

namespace tarnwick::service_link {
namespace {

const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

const std::string kStillDown = "service toujours injoignable après démarrage";

using test_support::build_bin;

class ServiceStartEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::PrivateNetwork::ready());
    ASSERT_TRUE(fs::is_directory(build_bin() / "system32")) << build_bin();
    ASSERT_TRUE(folders_.ok());
  }
  test_support::ServiceFolders folders_{"tw-service-edges"};
};

TEST_F(ServiceStartEdges, AServiceThatStartsListeningDuringTheLastProbeCounts) {
  // No sc to start anything with: only the listener made below can answer.
  const test_support::TempDir no_tools("tw-service-edges-tools");
  auto places = folders_.for_client(platform::places_from_environment());
  places.system32 = no_tools.path();
  auto checked = std::async(std::launch::async, [&places] { return ensure_service(places); });
  // The last probe follows its log line at once and lasts 300 ms.
  ASSERT_TRUE(
      eventually([&] { return folders_.service_log().find(kStillDown) != std::string::npos; }, 60s, 1ms));
  const test::FakeService service(test_support::replies::kDown);
  ASSERT_TRUE(service.ok());
  EXPECT_TRUE(checked.get());
  const std::string log = folders_.service_log();
  EXPECT_EQ(log.substr(log.size() - kStillDown.size() - 1), kStillDown + "\n") << log;
  // The probe closes as soon as it is connected, sending nothing; the service may take it from
  // its queue later. On a loaded machine a probe may connect twice within its time.
  EXPECT_TRUE(eventually([&] { return service.probes() >= 1; }, 60s, 5ms));
  EXPECT_TRUE(service.lines().empty());
}

TEST_F(ServiceStartEdges, AProgramFolderWhoseNameHoldsADoubleQuoteIsRefusedBeforeSc) {
  // The client started as a program reads its places from the environment at its start.
  const ScopedEnv system32("TARNWICK_SYSTEM32", (build_bin() / "system32").string());
  const fs::path folder = folders_.root() / "Tarnwick \"2\"";
  fs::create_directories(folder);
  for (const char* program : {"tarnwick", "tarnwick-service"})
    fs::copy_file(build_bin() / program, folder / program);
  const auto result = test_support::run({(folder / "tarnwick").string(), "--install-service"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "chemin du service invalide (guillemet) : " + (folder / kServiceProgram).string() + "\n");
  const auto query = test_support::run(
      {(build_bin() / "system32" / "sc").string(), "query", request_protocol::kServiceName});
  EXPECT_EQ(query.exit_code, 1060 & 0xff);  // nothing was registered
}

}  // namespace
}  // namespace tarnwick::service_link

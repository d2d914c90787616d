// PowerShell's Start-Process -Verb RunAs starts the program with its arguments (as root here,
// directly) and nothing else; any script not in its exact form is refused without effect.
#include "platform/paths/paths.hpp"
#include "platform/process/process.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using tarnwick::test_support::read_file;

// The script body as a PowerShell single-quoted string.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class StartProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program folder whose name holds a single quote and a space.
    program_ = root_ / "Tarn'wick dir" / "tarnwick";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << (root_ / "ran").string()
                            << ".tmp'\nmv '" << (root_ / "ran").string() << ".tmp' '"
                            << (root_ / "ran").string() << "'\n";
    fs::permissions(program_, fs::perms::owner_all);
    const char* bin = std::getenv("TARNWICK_BUILD_BIN");
    powershell_ =
        (bin != nullptr ? fs::path(bin) : tarnwick::platform::program_dir()) / "system32" / "powershell";
  }

  tarnwick::platform::ProcessResult powershell(const std::string& script) {
    auto run = tarnwick::platform::run_captured(powershell_,
                                                {"-NoProfile", "-WindowStyle", "Hidden", "-Command", script});
    EXPECT_TRUE(run.has_value()) << run.error();
    return run.value_or(tarnwick::platform::ProcessResult{});
  }
  bool wait_for_run() {
    return tarnwick::test_support::wait_until([&] { return fs::exists(root_ / "ran"); },
                                              std::chrono::seconds(5), std::chrono::milliseconds(25));
  }

  tarnwick::test_support::TempDir temp_{"tw-ps"};
  const fs::path root_ = temp_.path();
  fs::path program_, powershell_;
};

TEST_F(StartProcess, StartsTheExactPathWithItsArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "elevation without root goes through pkexec and a prompt";
  const auto run = powershell("Start-Process -FilePath " + quoted(program_.string()) +
                              " -ArgumentList '--install-service' -Verb RunAs");
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  ASSERT_TRUE(wait_for_run());
  EXPECT_EQ(read_file(root_ / "ran"), std::string("--install-service") + '\0');
}

TEST_F(StartProcess, RefusesEverythingButTheExactForms) {
  const std::string file = quoted(program_.string());
  const std::string scripts[] = {
      "Start-Process -FilePath " + file + " -ArgumentList '--install-service' -Verb RunAs; Remove-Item x",
      "Start-Process  -FilePath " + file + " -ArgumentList '--install-service' -Verb RunAs",
      "Start-Process -FilePath " + file + " -ArgumentList '--install-service'",
      "Start-Process -FilePath '" + program_.string() + "' -ArgumentList '--install-service' -Verb RunAs",
      "Start-Process -FilePath " + file + " -ArgumentList '\"a b\"' -Verb RunAs",
      "start-process -FilePath " + file + " -ArgumentList '--install-service' -Verb RunAs",
      "Start-Process -FilePath '" + root_.string() + "/missing' -ArgumentList '' -Verb RunAs",
      "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric).InterfaceAlias",
      "Get-Process",
      "",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    const auto run = powershell(script);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_FALSE(run.err.empty());
  }
  // The options must be the ones the programs pass.
  auto wrong = tarnwick::platform::run_captured(powershell_, {"-Command", "Get-Process"});
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->exit_code, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(root_ / "ran"));
}

}  // namespace

// PowerShell's Start-Process -Verb RunAs starts the program with its arguments (as root here,
// directly; for an ordinary user through pkexec, which the stand-in stays beside until the program
// has ended) and nothing else; any script not in its exact form is refused without effect.
#include "platform/paths/paths.hpp"
#include "platform/process/process.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/users.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using tarnwick::test_support::read_file;
using tarnwick::test_support::ScopedEnv;

using tarnwick::test_support::build_bin;

// Arguments as the recordings hold them: each ended by a NUL.
std::string nul_ended(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += word + '\0';
  return out;
}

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
    powershell_ = build_bin() / "system32" / "powershell";
  }

  tarnwick::platform::ProcessResult powershell(const std::string& script) {
    auto run = tarnwick::platform::run_captured(powershell_,
                                                {"-NoProfile", "-WindowStyle", "Hidden", "-Command", script});
    EXPECT_TRUE(run.has_value()) << run.error();
    return run.value_or(tarnwick::platform::ProcessResult{});
  }
  bool wait_for_run() {
    return tarnwick::test_support::eventually([&] { return fs::exists(root_ / "ran"); },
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

// An ordinary user's relaunch goes through pkexec, and pkexec refuses to serve a caller that is
// already gone: the stand-in must still be there when it looks, which the fake below does only
// after a pause, as the real one does after its prompt. The client itself does not wait.
TEST_F(StartProcess, AnOrdinaryUserIsElevatedThroughPkexecWhileTheStandInWaits) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an ordinary user needs root";
  tarnwick::test_support::ScopedUser user("ps");
  ASSERT_TRUE(user.ok());
  ASSERT_EQ(::chown(root_.c_str(), user.uid(), user.gid()), 0);
  const fs::path fakes = root_ / "bin";
  fs::create_directories(fakes);
  const fs::path seen = root_ / "pkexec.rec";
  // Records the name of its parent (the stand-in, if it is still alive), then its arguments, and
  // runs the program as the real one would.
  std::ofstream(fakes / "pkexec")
      << "#!/bin/sh\nsleep 0.5\nparent=$(ps -o ppid= -p $$ | tr -d ' ')\n"
      << "{ printf '%s\\0' \"$(cat /proc/$parent/comm)\"; printf '%s\\0' \"$@\"; } > '" << seen.string()
      << ".part' && mv '" << seen.string() << ".part' '" << seen.string() << "'\nexec \"$@\"\n";
  fs::permissions(fakes / "pkexec", fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  ScopedEnv path("PATH", fakes.string() + ":" + std::getenv("PATH"));
  const fs::path elevated = root_ / "elevated.rec";
  ScopedEnv record("PROBE_RECORD", elevated.string());
  const auto as_user = [&user](std::vector<std::string> command) {
    command.insert(command.begin(), {"setpriv", "--reuid=" + std::to_string(user.uid()),
                                     "--regid=" + std::to_string(user.gid()), "--clear-groups", "--"});
    return tarnwick::test_support::run(command);
  };

  const fs::path probe = build_bin() / "relaunch_probe";
  const auto relaunch = as_user({probe.string()});
  EXPECT_EQ(relaunch.exit_code, 0) << relaunch.err;
  EXPECT_EQ(relaunch.out, "ok");
  ASSERT_TRUE(tarnwick::test_support::eventually([&] { return fs::exists(seen); }, std::chrono::seconds(10)));
  EXPECT_EQ(read_file(seen), nul_ended({"powershell", probe.string(), "--install-service"}));
  ASSERT_TRUE(
      tarnwick::test_support::eventually([&] { return fs::exists(elevated); }, std::chrono::seconds(10)));
  EXPECT_EQ(read_file(elevated), nul_ended({probe.string(), "--install-service"}));

  // The user declines: pkexec ends with its code for a dismissed prompt, and so the stand-in fails.
  std::ofstream(fakes / "pkexec", std::ios::trunc) << "#!/bin/sh\nexit 126\n";
  const auto declined = as_user({powershell_.string(), "-NoProfile", "-WindowStyle", "Hidden", "-Command",
                                 "Start-Process -FilePath " + quoted(probe.string()) +
                                     " -ArgumentList '--install-service' -Verb RunAs"});
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_EQ(declined.err,
            "Start-Process : This command cannot be run due to the error: The operation was canceled by the "
            "user.\n");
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

// Start at log-on through the two commands, on a private XDG configuration folder, and the
// entry's Exec line as a real desktop-entry launcher (GIO) reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "client/commands/dispatcher.hpp"
#include "client/commands/updates.hpp"
#include "lib/autostart/autostart.hpp"
#include "tests/client/commands/app_fixture.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
namespace autostart = tarnwick::autostart;
namespace commands = tarnwick::commands;
namespace test_support = tarnwick::test_support;

namespace {

class AutostartTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"tw-autostart"};
  fs::path entry = dir.path() / "config" / "autostart" / "tarnwick.desktop";
  const autostart::Autostart start_at_logon{"/opt/Tarnwick/tarnwick", "Tarnwick", dir.path() / "config"};

  void write_entry(const std::string& text) {
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << text;
  }
};

TEST_F(AutostartTest, CommandsFollowTheEntry) {
  const std::string absent = "démarrage à l'ouverture de session : aucune entrée de démarrage à supprimer";
  struct Step {
    const char* name;
    std::function<void()> before;  // what the user does first, if anything
    std::optional<bool> set;       // autostart_set(value), else autostart_status
    commands::CommandResult answer;
    bool entry_after;
  };
  const auto user_writes = [this](std::string text) { return [this, text] { write_entry(text); }; };
  const Step steps[] = {
      {"no entry yet", {}, std::nullopt, "false", false},
      {"disabling an absent entry", {}, false, std::unexpected(absent), false},
      {"enabling", {}, true, "true", true},
      {"state once enabled", {}, std::nullopt, "true", true},
      {"enabling again", {}, true, "true", true},
      {"switched off by the user with Hidden",
       user_writes("[Desktop Entry]\nType=Application\nExec=tarnwick\nHidden=true\n"), std::nullopt, "false",
       true},
      {"enabling keeps the user's switch-off", {}, true, "false", true},
      {"switched off by the user in GNOME",
       user_writes("[Desktop Entry]\nType=Application\nExec=tarnwick\nX-GNOME-Autostart-enabled = false\n"),
       std::nullopt, "false", true},
      {"switched on again by the user",
       user_writes("[Desktop "
                   "Entry]\nType=Application\nExec=tarnwick\nX-GNOME-Autostart-enabled=true\nHidden=false\n"),
       std::nullopt, "true", true},
      {"a switch-off outside the main group",
       user_writes("[Desktop Entry]\nExec=tarnwick\n[Desktop Action x]\nHidden=true\n"), std::nullopt, "true",
       true},
      {"disabling", {}, false, "false", false},
      {"disabling again", {}, false, std::unexpected(absent), false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before();
    const auto answer = step.set ? commands::autostart_set(start_at_logon, *step.set)
                                 : commands::autostart_status(start_at_logon);
    EXPECT_EQ(answer, step.answer);
    EXPECT_EQ(fs::exists(entry), step.entry_after);
  }
}

TEST_F(AutostartTest, EntryStartsTheProgramWithoutArguments) {
  ASSERT_EQ(commands::autostart_set(start_at_logon, true), "true");
  const std::string text = test_support::read_file(entry);
  EXPECT_NE(text.find("\nName=Tarnwick\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Tarnwick/tarnwick\"\n"), std::string::npos) << text;
  const struct {
    const char* path;
    const char* exec;
  } forms[] = {
      {"/opt/a b", R"("/opt/a b")"},           {"/opt/\"q\"", R"("/opt/\\"q\\"")"},
      {"/opt/$v`c`", R"("/opt/\\$v\\`c\\`")"}, {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%", R"("/opt/100%%")"},        {"/opt/tab\there", R"("/opt/tab\there")"},
  };
  for (const auto& f : forms) EXPECT_EQ(autostart::exec_value(f.path), f.exec) << f.path;
  // The entry alone: no partial file left beside it.
  std::vector<fs::path> folder;
  for (const auto& file : fs::directory_iterator(entry.parent_path())) folder.push_back(file.path());
  EXPECT_EQ(folder, std::vector<fs::path>{entry});
}

// Under a loose umask another user could otherwise change the program the entry starts.
TEST_F(AutostartTest, EntryAndItsFolderKeepTheirModeWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(entry.parent_path());
    const mode_t saved = ::umask(mask);
    const auto enabled = start_at_logon.enable();
    ::umask(saved);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(fs::status(entry).permissions(), static_cast<fs::perms>(0644));
    EXPECT_EQ(fs::status(entry.parent_path()).permissions(), fs::perms::owner_all);
  }
}

// A program whose path holds the characters the Exec rules treat specially is started as that one
// program, with no arguments, by the desktop's own launcher. ('%' is left out: GIO looks the
// program up before it turns "%%" back into '%', so it cannot start such a path however written.)
TEST_F(AutostartTest, OddProgramPathsStartTheRightProgram) {
  const fs::path folder = dir.path() / "My \"Apps\" $HOME `x` back\\slash it's";
  fs::create_directories(folder);
  const fs::path program = folder / "tarn wick";
  const fs::path marker = dir.path() / "started";
  std::ofstream(program) << "#!/bin/sh\necho \"$0 $#\" > '" << marker.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  const autostart::Autostart facility(program, "Tarnwick", dir.path() / "config");
  ASSERT_TRUE(facility.enable());

  const auto launched = test_support::run({"gio", "launch", entry.string()});
  ASSERT_EQ(launched.exit_code, 0) << launched.err;
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; },
                                       std::chrono::seconds(20)));
  EXPECT_EQ(test_support::read_file(marker), program.string() + " 0\n");
}

// A folder where the entry should be opens but cannot be read: both commands give the system's
// reason, and the entry's descriptor does not stay open behind the failure.
TEST_F(AutostartTest, AnUnreadableEntryFailsAndLeavesNoDescriptorOpen) {
  fs::create_directories(entry);
  const std::string error =
      "démarrage à l'ouverture de session : lecture de " + entry.string() + " : Is a directory";
  const long open_before = test_support::descriptor_count(::getpid());
  EXPECT_EQ(commands::autostart_status(start_at_logon), std::unexpected(error));
  EXPECT_EQ(commands::autostart_set(start_at_logon, true), std::unexpected(error));
  EXPECT_EQ(test_support::descriptor_count(::getpid()), open_before);
  EXPECT_TRUE(fs::is_directory(entry));
}

TEST_F(AutostartTest, FailsWithoutAConfigurationFolder) {
  const autostart::Autostart nowhere{"/opt/Tarnwick/tarnwick", "Tarnwick", std::nullopt};
  const std::string error = "démarrage à l'ouverture de session : dossier de configuration introuvable";
  EXPECT_EQ(commands::autostart_status(nowhere), std::unexpected(error));
  EXPECT_EQ(commands::autostart_set(nowhere, true), std::unexpected(error));
  tarnwick::test::TestApp bare;
  EXPECT_EQ(
      bare.invoke(commands::invoke_handler, "autostart_status").wait(),
      tarnwick::test::rejected("state not managed for field `autostart` on command `autostart_status`"));
}

}  // namespace

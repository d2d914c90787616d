/*
 * Checks how AppSettings reads and writes settings.json in the Profile's tarnwick folder. load
 * takes a key only when its value is a boolean, falls back to defaults for everything else, and
 * never writes. set_flag writes all five flags as one compact object in a fixed key order and
 * answers either the new value or the error text. Loads are printed through flags_of in that same
 * order, so a saved file and a load compare as plain strings.
 */
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/commands/settings.hpp"
#include "tests/api/support.hpp"
#include "tests/commands/app_fixture.hpp"

namespace fs = std::filesystem;
using tarnwick::commands::AppSettings;
using tarnwick::test::answer_of;
using tarnwick::test::read_file;
using tarnwick::test::rejected;
using tarnwick::test::resolved;
using tarnwick::test::write_file;

namespace {

// What a missing or unreadable file loads to, in flags_of's key order, so it compares with a load
// and a saved file alike.
constexpr auto kDefaults =
    R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":false,"start_minimized":false})";

// The five flags in the file's key order, as a compact object, to compare loads at a glance.
std::string flags_of(const AppSettings& s) {
  auto b = [](const std::atomic<bool>& f) { return f.load() ? "true" : "false"; };
  return std::string("{\"auto_update\":") + b(s.auto_update) + ",\"auto_vpn\":" + b(s.auto_vpn) +
         ",\"close_to_tray\":" + b(s.close_to_tray) + ",\"kill_switch\":" + b(s.kill_switch) +
         ",\"start_minimized\":" + b(s.start_minimized) + "}";
}

class Settings : public ::testing::Test {
 protected:
  fs::path file() const { return profile.tarnwick_dir() / "settings.json"; }
  tarnwick::test::Profile profile;
};

// Anything but one JSON object followed only by white space loads all defaults: trailing text, a
// second value and non-UTF-8 bytes included. Inside an object, the string "true", 1 and null fall
// back too.
TEST_F(Settings, LoadTakesEachBooleanAndDefaultsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string loaded;
  } cases[] = {
      {"no file", std::nullopt, kDefaults},
      {"string true", R"({"kill_switch":"true"})", kDefaults},
      {"array", R"([true,false])", kDefaults},
      {"empty", "", kDefaults},
      {"trailing text", R"({"auto_vpn":true} x)", kDefaults},
      {"two values", R"({"auto_vpn":true}{})", kDefaults},
      {"not UTF-8", "{\"auto_vpn\":true,\"x\":\"\xff\"}", kDefaults},
      {"number and null", R"({"auto_vpn":1,"kill_switch":null})", kDefaults},
      {"all five, white space after",
       "{\"close_to_tray\":false,\"start_minimized\":true,\"auto_vpn\":true,\"kill_switch\":true,"
       "\"auto_update\":false}\r\n\t ",
       R"({"auto_update":false,"auto_vpn":true,"close_to_tray":false,"kill_switch":true,"start_minimized":true})"},
      {"some keys, others ignored", R"({"kill_switch":true,"theme":"dark","auto_update":{"x":false}})",
       R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":true,"start_minimized":false})"},
  };
  // The file is removed first so no case inherits the last one's content. The folder is made only
  // when a file is written, so the exists check proves load created nothing.
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.content) {
      fs::create_directories(file().parent_path());
      write_file(file(), *c.content);
    }
    EXPECT_EQ(flags_of(AppSettings::load()), c.loaded) << c.name;
    EXPECT_EQ(fs::exists(file()), c.content.has_value()) << c.name << ": loading writes nothing";
  }
}

TEST_F(Settings, SetWritesTheWholeCompactObjectAndAnswersTheValue) {
  AppSettings settings = AppSettings::load();
  EXPECT_EQ(tarnwick::commands::set_flag(settings, &AppSettings::kill_switch, true), "true");
  EXPECT_EQ(
      read_file(file()),
      R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":true,"start_minimized":false})");
  EXPECT_EQ(tarnwick::commands::set_flag(settings, &AppSettings::close_to_tray, false), "false");
  EXPECT_EQ(
      read_file(file()),
      R"({"auto_update":true,"auto_vpn":false,"close_to_tray":false,"kill_switch":true,"start_minimized":false})");
  // flag_status answers from memory; the last load checks that the written text parses back to
  // itself.
  EXPECT_EQ(tarnwick::commands::flag_status(settings, &AppSettings::close_to_tray), "false");
  EXPECT_EQ(flags_of(AppSettings::load()), read_file(file())) << "what is saved loads back";
}

TEST_F(Settings, AKeyOfAnotherVersionIsLostAtTheNextSave) {
  fs::create_directories(file().parent_path());
  // theme is not one of the five flags, so load drops it and the next save writes only the five;
  // auto_vpn survives because it was read into memory.
  write_file(file(), R"({"theme":"dark","auto_vpn":true})");
  AppSettings settings = AppSettings::load();
  EXPECT_TRUE(settings.auto_vpn.load());
  ASSERT_EQ(tarnwick::commands::set_flag(settings, &AppSettings::start_minimized, true), "true");
  EXPECT_EQ(
      read_file(file()),
      R"({"auto_update":true,"auto_vpn":true,"close_to_tray":true,"kill_switch":false,"start_minimized":true})");
}

// The file stays as it was, the answer is the failure, and the flag holds the new value for the
// rest of the run.
TEST_F(Settings, AFailedSaveKeepsTheFlagInMemory) {
  fs::create_directories(file().parent_path());
  write_file(file(), kDefaults);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root writes through a read-only mode; the check runs as nobody for the file system, with the
  // folders on the way open to it.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Walks from the settings folder up to and including the profile root, adding others' read and
    // search bits so the unprivileged file-system ids can still reach the file.
    for (fs::path dir = file().parent_path(); dir != profile.root().parent_path(); dir = dir.parent_path()) {
      fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
  }
  AppSettings settings = AppSettings::load();
  // Only the file-system ids change, and only around set_flag, so the load before it and the reads
  // after it run as root.
  if (root) {
    ::setfsgid(65534);
    ::setfsuid(65534);
  }
  const auto answer = tarnwick::commands::set_flag(settings, &AppSettings::auto_vpn, true);
  if (root) {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  EXPECT_EQ(answer_of(answer), rejected("écriture settings : Permission denied (os error 13)"));
  EXPECT_EQ(tarnwick::commands::flag_status(settings, &AppSettings::auto_vpn), "true");
  EXPECT_EQ(read_file(file()), kDefaults);
  EXPECT_FALSE(AppSettings::load().auto_vpn.load()) << "the next start reads the old value";
}

TEST_F(Settings, PathFailuresAnswerTheirTextAndStillChangeTheFlag) {
  // A file where the folder's parent should be: the folder cannot be made.
  write_file(profile.root() / "blocker", "x");
  struct Case {
    std::string appdata;
    std::string error;
  } cases[] = {
      {"", "dossier APPDATA introuvable"},
      {(profile.root() / "blocker").string(), "création dossier settings : Not a directory (os error 20)"},
  };
  // APPDATA is cleared first so the first case runs with none at all. The second case points it at
  // a plain file, so making the settings folder beneath it fails.
  for (const auto& c : cases) {
    ::unsetenv("APPDATA");
    if (!c.appdata.empty()) ::setenv("APPDATA", c.appdata.c_str(), 1);
    // load meets the same missing or blocked path yet answers the defaults without an error.
    EXPECT_EQ(flags_of(AppSettings::load()), kDefaults) << c.error;
    AppSettings settings;
    EXPECT_EQ(answer_of(tarnwick::commands::set_flag(settings, &AppSettings::auto_update, false)),
              rejected(c.error));
    // Even though the save failed, the flag in memory holds the new value.
    EXPECT_FALSE(settings.auto_update.load()) << c.error;
  }
}

}  // namespace
